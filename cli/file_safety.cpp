#include "cli/file_safety.h"

#include <errno.h>

#include "cli/state_directory.h"
#include "platform/os.h"

bool is_root_private_file(const struct stat &record) {
    return S_ISREG(record.st_mode) && record.st_uid == 0 && record.st_gid == 0 &&
           (record.st_mode & 0777) == 0600;
}

bool fsync_descriptor(int fd) {
    int result;
    do
        result = os.fsync(fd);
    while (result != 0 && errno == EINTR);
    return result == 0;
}

bool sync_directory() {
    if (state_directory_fd < 0) {
        errno = EBADF;
        return false;
    }
    return fsync_descriptor(state_directory_fd);
}

bool sync_file_fully(int fd) {
    for (;;) {
        if (os.full_sync(fd) == 0)
            return true;
        if (errno != EINTR)
            break;
    }
    // A file system that cannot flush the drive cache still owes us fsync;
    // its verdict is the one that counts.
    return fsync_descriptor(fd);
}
