// The system-call table on Linux: the Darwin-only calls get their Linux
// equivalents here.
#include "platform/os.h"

#include <errno.h>
#include <stdio.h>
#include <unistd.h>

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

void close_descriptors_from(int lowest) {
    if (::close_range(static_cast<unsigned>(lowest), ~0U, 0) == 0)
        return;
    // A kernel before 5.9 has no close_range: close up to the soft limit.
    long limit = ::sysconf(_SC_OPEN_MAX);
    for (long fd = lowest; fd < limit; ++fd)
        ::close(static_cast<int>(fd));
}

constexpr os_calls os_system = os_calls_with(os_full_sync, os_rename_exclusive);

constinit os_calls os = os_system;
