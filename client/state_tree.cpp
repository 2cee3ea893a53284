/*
 * Walks a fixed tree of directories from the system parent down to the state directory, looking
 * each name up inside the directory just verified. open_level examines a level, creates it if
 * allowed, opens it and examines it again; open_tool_state_directory hands each descriptor on as
 * the next parent. The platform functions at the end supply the exclusive rename that creation
 * relies on and the flush for file data.
 */
#include "client/state_tree.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "cli/paths.h"

namespace ovrik_client {

namespace {

constexpr int DIRECTORY_FLAGS = O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC;
constexpr mode_t SYSTEM_PARENT = 0;

struct level {
    const char *name;
    mode_t mode; // exact permission bits, or SYSTEM_PARENT
};

// The same tree and rules as the tool's.
constexpr level TREE[] = {
    {APP_SUPPORT_PATH, SYSTEM_PARENT},
    {PRODUCT_DIRECTORY_NAME, 0755},
    {STATE_DIRECTORY_NAME, 0700},
};

bool obeys(const struct stat &record, const level &rule) {
    // One comparison tests type and write bits together: mode 040755 masks to 040000 and passes,
    // while 040775 leaves 040020 and fails.
    if (rule.mode == SYSTEM_PARENT)
        return (record.st_mode & (S_IFMT | S_IWGRP | S_IWOTH)) == S_IFDIR && record.st_uid == 0;
    return S_ISDIR(record.st_mode) && record.st_uid == 0 && record.st_gid == 0 && (record.st_mode & 0777) == rule.mode;
}

void close_keeping_errno(int fd) {
    int cause = errno;
    close(fd);
    errno = cause;
}

// Makes RULE's directory in PARENT; one that appeared meanwhile is left
// for the caller to verify. False with errno.
bool create(int parent, const level &rule) {
    char temporary[NAME_MAX + 1];
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    int length = snprintf(temporary, sizeof temporary, ".%s.%ld.%09ld.tmp", rule.name, static_cast<long>(getpid()),
                          static_cast<long>(now.tv_nsec));
    if (length < 0 || static_cast<size_t>(length) >= sizeof temporary) {
        errno = ENAMETOOLONG;
        return false;
    }
    if (mkdirat(parent, temporary, rule.mode) != 0)
        return false;
    int fd = openat(parent, temporary, DIRECTORY_FLAGS);
    // The umask may have stripped bits from the mkdirat mode, so owner and mode are set on the
    // descriptor before the rename makes the directory visible under its real name.
    bool placed = fd >= 0 && fchown(fd, 0, 0) == 0 && fchmod(fd, rule.mode) == 0 &&
                  rename_exclusive(parent, temporary, rule.name) == 0;
    int cause = errno;
    if (fd >= 0)
        close(fd);
    if (placed)
        return true;
    unlinkat(parent, temporary, AT_REMOVEDIR);
    errno = cause;
    return cause == EEXIST;
}

// Opens RULE's directory in PARENT, creating it when it is ours and
// absent; the open descriptor must be the very directory examined.
int open_level(int parent, const level &rule) {
    struct stat examined;
    if (fstatat(parent, rule.name, &examined, AT_SYMLINK_NOFOLLOW) != 0) {
        // The second fstatat is needed so that the record describes whatever now holds the name,
        // whether we placed it or another process did.
        if (errno != ENOENT || rule.mode == SYSTEM_PARENT || !create(parent, rule) ||
            fstatat(parent, rule.name, &examined, AT_SYMLINK_NOFOLLOW) != 0)
            return -1;
    }
    if (!obeys(examined, rule)) {
        errno = EPERM;
        return -1;
    }
    int fd = openat(parent, rule.name, DIRECTORY_FLAGS);
    if (fd < 0) {
        // The name was a directory a moment ago, so a link or a plain file here means it was
        // swapped in between.
        if (errno == ELOOP || errno == ENOTDIR)
            errno = EPERM;
        return -1;
    }
    struct stat opened;
    if (fstat(fd, &opened) != 0) {
        close_keeping_errno(fd);
        return -1;
    }
    // Device and inode together identify the directory; the rule is applied again because owner or
    // mode may have changed since the first look.
    if (opened.st_dev != examined.st_dev || opened.st_ino != examined.st_ino || !obeys(opened, rule)) {
        close(fd);
        errno = EPERM;
        return -1;
    }
    return fd;
}

} // namespace

int open_tool_state_directory() {
    int parent = AT_FDCWD;
    for (const level &rule : TREE) {
        int fd = open_level(parent, rule);
        // Runs whether or not the level opened, so a failure leaks no descriptor and keeps
        // open_level's errno.
        if (parent != AT_FDCWD)
            close_keeping_errno(parent);
        if (fd < 0)
            return -1;
        parent = fd;
    }
    return parent;
}

#ifdef __APPLE__

int rename_exclusive(int directory, const char *from, const char *to) {
    return renameatx_np(directory, from, directory, to, RENAME_EXCL);
}

bool sync_fully(int fd) {
    if (fcntl(fd, F_FULLFSYNC, 0) == 0)
        return true;
    return fsync(fd) == 0;
}

#else

int rename_exclusive(int directory, const char *from, const char *to) {
    return renameat2(directory, from, directory, to, RENAME_NOREPLACE);
}

bool sync_fully(int fd) { return fsync(fd) == 0; }

#endif

} // namespace ovrik_client
