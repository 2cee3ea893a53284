// The system-call table on Apple platforms, with the Darwin-only calls.
#include "platform/os.h"

#include <stdio.h>

#include "platform/os_posix.h"

namespace {

// Also flushes the drive's write cache; a file system that refuses it fails
// here, and the caller falls back to fsync.
int os_full_sync(int fd) { return ::fcntl(fd, F_FULLFSYNC, 0); }

int os_rename_exclusive(int dir_fd, const char *from, const char *to) {
    return ::renameatx_np(dir_fd, from, dir_fd, to, RENAME_EXCL);
}

} // namespace

constexpr os_calls os_system = os_calls_with(os_full_sync, os_rename_exclusive);

constinit os_calls os = os_system;
