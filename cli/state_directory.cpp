#include "cli/state_directory.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cli/file_safety.h"
#include "cli/paths.h"
#include "platform/os.h"

int state_directory_fd = -1;
int lock_fd = -1;

namespace {

constexpr int DIRECTORY_OPEN_FLAGS = O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC;

constexpr int LEVELS = sizeof STATE_TREE / sizeof STATE_TREE[0];

bool is_secure_directory(const struct stat &record, mode_t mode) {
    return S_ISDIR(record.st_mode) && record.st_uid == 0 && record.st_gid == 0 &&
           (record.st_mode & 0777) == mode;
}

// The system parent is not ours: only require that no one but root can
// change what is below it.
bool is_trusted_parent(const struct stat &record) {
    return (record.st_mode & (S_IFMT | S_IWGRP | S_IWOTH)) == S_IFDIR && record.st_uid == 0;
}

void close_keeping_errno(int fd) {
    int cause = errno;
    os.close(fd);
    errno = cause;
}

// Creates NAME in PARENT with owner 0:0 and exactly MODE. The directory is
// made and given its owner and mode under a temporary name first, then
// renamed into place exclusively: otherwise a run killed between mkdir and
// chmod would leave a directory with the creation mask's mode (and on macOS
// the parent's group), which no later run may repair, and the tool would
// fail on every run after that crash. Owner and mode are set through a
// descriptor of the new directory, so they land on what was made, whatever
// is renamed about meanwhile. A directory that appeared under NAME in the
// meantime is left as it is and only verified by the caller. False with
// errno set; nothing of this run's is left behind on failure.
bool create_secure_directory(int parent, const char *name, mode_t mode) {
    char temporary[NAME_MAX + 1];
    int length = snprintf(temporary, sizeof temporary, ".%s.%ld.%08x.tmp", name, static_cast<long>(getpid()),
                          static_cast<unsigned>(os.random32()));
    if (length < 0 || static_cast<size_t>(length) >= sizeof temporary) {
        errno = ENAMETOOLONG;
        return false;
    }
    if (os.mkdirat(parent, temporary, mode) != 0)
        return false;
    int fd = os.openat(parent, temporary, DIRECTORY_OPEN_FLAGS, 0);
    bool placed = fd >= 0 && os.fchown(fd, 0, 0) == 0 && os.fchmod(fd, mode) == 0 &&
                  os.rename_exclusive(parent, temporary, name) == 0;
    int cause = errno;
    if (fd >= 0)
        os.close(fd);
    if (placed)
        return true;
    os.unlinkat(parent, temporary, AT_REMOVEDIR);
    errno = cause;
    return cause == EEXIST;
}

// Opens the directory EXAMINED describes, which must obey LEVEL's rule,
// and checks the open descriptor again: it must be that very directory
// (same device and inode), still obeying the rule. Whatever was put under
// the level's name between the examination and the open is refused, never
// used. The descriptor, or -1 with errno: EPERM for a directory that fails
// the rule or was replaced, else from the failed call.
int open_examined(int parent, const state_tree_level &level, const struct stat &examined) {
    if (!obeys_level_rule(examined, level)) {
        errno = EPERM;
        return -1;
    }
    int fd = os.openat(parent, level.name, DIRECTORY_OPEN_FLAGS, 0);
    if (fd < 0) {
        // A link or a non-directory where a directory was just examined
        // has been swapped in: unsafe, like any other replacement.
        if (errno == ELOOP || errno == ENOTDIR)
            errno = EPERM;
        return -1;
    }
    struct stat opened;
    if (os.fstat(fd, &opened) != 0) {
        close_keeping_errno(fd);
        return -1;
    }
    if (opened.st_dev != examined.st_dev || opened.st_ino != examined.st_ino ||
        !obeys_level_rule(opened, level)) {
        os.close(fd);
        errno = EPERM;
        return -1;
    }
    return fd;
}

// Opens one level of the tree below PARENT, creating it first when it may
// be created and is absent. The descriptor, or -1 with errno as
// ensure_secure_directory leaves it.
int open_level(int parent, const state_tree_level &level) {
    struct stat record;
    if (os.fstatat(parent, level.name, &record, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT || !level.created_when_absent)
            return -1;
        if (!create_secure_directory(parent, level.name, level.mode))
            return -1;
        if (os.fstatat(parent, level.name, &record, AT_SYMLINK_NOFOLLOW) != 0)
            return -1;
    }
    return open_examined(parent, level, record);
}

// Opens the lock file, creating it when absent. Sets *created when this call
// made the file. -1 with errno on failure.
int open_lock_file(bool *created) {
    *created = false;
    int fd = os.openat(state_directory_fd, LOCK_FILE_NAME, O_RDWR | O_NOFOLLOW | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
        *created = true;
        return fd;
    }
    if (errno != EEXIST)
        return -1;
    return os.openat(state_directory_fd, LOCK_FILE_NAME, O_RDWR | EXISTING_FILE_OPEN_FLAGS, 0);
}

} // namespace

int ensure_secure_directory(int parent, const char *name, mode_t mode) {
    return open_level(parent, state_tree_level{name, mode, true});
}

bool obeys_level_rule(const struct stat &record, const state_tree_level &level) {
    return level.mode == SYSTEM_PARENT ? is_trusted_parent(record) : is_secure_directory(record, level.mode);
}

bool open_state_directory() {
    int fds[LEVELS];
    int opened = 0;
    while (opened < LEVELS) {
        fds[opened] = open_level(opened == 0 ? AT_FDCWD : fds[opened - 1], STATE_TREE[opened]);
        if (fds[opened] < 0)
            break;
        ++opened;
    }
    // Inside out, so that a new state directory is durable before the
    // entries that lead to it; synced on every run, as a run that died
    // after creating one of them may not have synced it.
    bool ready = opened == LEVELS;
    for (int level = LEVELS - 1; ready && level >= 0; --level)
        ready = fsync_descriptor(fds[level]);
    int cause = errno;
    int kept = ready ? LEVELS - 1 : -1; // only the state directory, and only on success
    for (int level = 0; level < opened; ++level)
        if (level != kept)
            os.close(fds[level]);
    if (!ready) {
        errno = cause;
        return false;
    }
    state_directory_fd = fds[kept];
    return true;
}

bool acquire_transaction_lock() {
    bool created;
    lock_fd = open_lock_file(&created);
    if (lock_fd < 0)
        return false;
    if (created && (os.fchown(lock_fd, 0, 0) != 0 || os.fchmod(lock_fd, 0600) != 0))
        return false;

    struct stat record;
    if (os.fstat(lock_fd, &record) != 0)
        return false;
    if (!is_root_private_file(record)) {
        errno = EPERM;
        return false;
    }
    // A created entry is durable only once its directory is synced; an
    // existing lock file was made durable by the run that created it.
    if (created && !sync_directory())
        return false;

    int result;
    do
        result = os.flock(lock_fd, LOCK_EX);
    while (result != 0 && errno == EINTR);
    return result == 0;
}

void release_resources() {
    if (lock_fd >= 0) {
        os.flock(lock_fd, LOCK_UN);
        os.close(lock_fd);
        lock_fd = -1;
    }
    if (state_directory_fd >= 0) {
        os.close(state_directory_fd);
        state_directory_fd = -1;
    }
}
