#include "cli/state_directory.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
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

bool is_secure_directory(const struct stat &record, mode_t mode) {
    return S_ISDIR(record.st_mode) && record.st_uid == 0 && record.st_gid == 0 &&
           (record.st_mode & 0777) == mode;
}

// The system parent is not ours: only require that no one but root can
// change what is below it.
bool is_trusted_parent(const struct stat &record) {
    return (record.st_mode & (S_IFMT | S_IWGRP | S_IWOTH)) == S_IFDIR && record.st_uid == 0;
}

// Removes a directory this run made and could not put in place, keeping the
// failure's cause in errno.
void remove_new_directory(const char *path, int cause) {
    os.unlinkat(AT_FDCWD, path, AT_REMOVEDIR);
    errno = cause;
}

// Creates PATH with owner 0:0 and exactly MODE. The directory is made and
// given its owner and mode under a temporary name first, then renamed into
// place exclusively: otherwise a run killed between mkdir and chmod would
// leave a directory with the creation mask's mode (and on macOS the
// parent's group), which no later run may repair, and the tool would fail
// on every run after that crash. A directory that appeared under PATH in
// the meantime is left as it is and only verified by the caller. False with
// errno set; nothing of this run's is left behind on failure.
bool create_secure_directory(const char *path, mode_t mode) {
    const char *slash = strrchr(path, '/');
    char temporary[PATH_MAX];
    int length = snprintf(temporary, sizeof temporary, "%.*s/.%s.%ld.%08x.tmp", static_cast<int>(slash - path), path,
                          slash + 1, static_cast<long>(getpid()), static_cast<unsigned>(os.random32()));
    if (length < 0 || static_cast<size_t>(length) >= sizeof temporary) {
        errno = ENAMETOOLONG;
        return false;
    }
    if (os.mkdir(temporary, mode) != 0)
        return false;
    if (os.chown(temporary, 0, 0) != 0 || os.chmod(temporary, mode) != 0 ||
        os.rename_exclusive(AT_FDCWD, temporary, path) != 0) {
        int cause = errno;
        remove_new_directory(temporary, cause);
        return cause == EEXIST;
    }
    return true;
}

void close_if_open(int fd) {
    if (fd >= 0)
        os.close(fd);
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

bool ensure_secure_directory(const char *path, mode_t mode) {
    struct stat record;
    if (os.lstat(path, &record) != 0) {
        if (errno != ENOENT)
            return false;
        if (!create_secure_directory(path, mode))
            return false;
        if (os.lstat(path, &record) != 0)
            return false;
    }
    if (!is_secure_directory(record, mode)) {
        errno = EPERM;
        return false;
    }
    return true;
}

bool open_state_directory() {
    struct stat record;
    if (os.lstat(APP_SUPPORT_PATH, &record) != 0)
        return false;
    if (!is_trusted_parent(record)) {
        errno = EPERM;
        return false;
    }
    if (!ensure_secure_directory(PRODUCT_DIRECTORY_PATH, 0755) ||
        !ensure_secure_directory(STATE_DIRECTORY_PATH, 0700))
        return false;

    int failure = 0;
    int app_support_fd = os.open(APP_SUPPORT_PATH, DIRECTORY_OPEN_FLAGS, 0);
    if (app_support_fd < 0)
        failure = errno;
    int product_fd = os.open(PRODUCT_DIRECTORY_PATH, DIRECTORY_OPEN_FLAGS, 0);
    if (product_fd < 0)
        failure = errno;
    state_directory_fd = os.open(STATE_DIRECTORY_PATH, DIRECTORY_OPEN_FLAGS, 0);
    if (state_directory_fd < 0)
        failure = errno;

    // Inside out, so that a new state directory is durable before the
    // entries that lead to it; synced on every run, as a run that died
    // after creating one of them may not have synced it.
    if (failure == 0) {
        if (!fsync_descriptor(state_directory_fd) || !fsync_descriptor(product_fd) ||
            !fsync_descriptor(app_support_fd))
            failure = errno;
    }
    close_if_open(app_support_fd);
    close_if_open(product_fd);
    if (failure != 0) {
        close_if_open(state_directory_fd);
        state_directory_fd = -1;
        errno = failure;
        return false;
    }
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
