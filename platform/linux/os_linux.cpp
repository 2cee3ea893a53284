// The system-call table on Linux: the Darwin-only calls get their Linux
// equivalents here.
#include "platform/os.h"

#include <errno.h>
#include <stdio.h>

#include "platform/os_posix.h"

namespace {

// Linux has no call that also flushes the drive cache, so report it the way
// a Darwin file system that refuses F_FULLFSYNC does; fsync then decides.
int os_full_sync(int) {
    errno = ENOTSUP;
    return -1;
}

int os_rename_exclusive(int dir_fd, const char *from, const char *to) {
    return ::renameat2(dir_fd, from, dir_fd, to, RENAME_NOREPLACE);
}

} // namespace

constexpr os_calls os_system = os_calls_with(os_full_sync, os_rename_exclusive);

constinit os_calls os = os_system;
