#include "cli/state_directory.h"

#include <errno.h>
#include <fcntl.h>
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

// Creates PATH and gives it its owner and exact mode; a directory that
// appeared since the caller looked is left as it is and only verified.
bool create_secure_directory(const char *path, mode_t mode) {
    if (os.mkdir(path, mode) == 0)
        return os.chown(path, 0, 0) == 0 && os.chmod(path, mode) == 0;
    return errno == EEXIST;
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
    // O_NONBLOCK: whatever stands under the name is only examined after the
    // open, and a FIFO or device must not be able to stall the run there.
    return os.openat(state_directory_fd, LOCK_FILE_NAME, O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0);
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
