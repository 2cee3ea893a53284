// The system-call table on Linux: the Darwin-only calls get their Linux
// equivalents here.
#include "platform/os.h"

#include <dirent.h>
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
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

constexpr size_t DESCRIPTORS_PER_PASS = 256;

// Closes up to DESCRIPTORS_PER_PASS of the descriptors that /proc/self/fd
// lists from LOWEST up, and returns how many it closed; -1 when the list
// cannot be read. The numbers are collected before any is closed, since
// closing while the directory is read would pull entries from under the
// listing's own descriptor.
long close_listed_descriptors(int lowest) {
    DIR *listing = ::opendir("/proc/self/fd");
    if (listing == nullptr)
        return -1;
    int found[DESCRIPTORS_PER_PASS];
    size_t count = 0;
    while (count < DESCRIPTORS_PER_PASS) {
        const dirent *entry = ::readdir(listing);
        if (entry == nullptr)
            break;
        char *end = nullptr;
        long fd = ::strtol(entry->d_name, &end, 10);
        if (*end == '\0' && end != entry->d_name && fd >= lowest && fd != ::dirfd(listing) && fd <= INT_MAX)
            found[count++] = static_cast<int>(fd);
    }
    ::closedir(listing);
    for (size_t index = 0; index < count; ++index)
        ::close(found[index]);
    return static_cast<long>(count);
}

} // namespace

void close_descriptors_from(int lowest) {
    if (::close_range(static_cast<unsigned>(lowest), ~0U, 0) == 0)
        return;
    // A kernel before 5.9, or a filter, refuses close_range. The caller may
    // have lowered the soft limit below a descriptor it left open, so the
    // list of open descriptors decides, not the soft limit. Each pass
    // closes what it found; a pass that finds nothing ends.
    long closed;
    while ((closed = close_listed_descriptors(lowest)) > 0) {
    }
    if (closed == 0)
        return;
    // Without /proc.
    os_posix::close_descriptors_below_hard_limit(lowest);
}

constexpr os_calls os_system = os_calls_with(os_full_sync, os_rename_exclusive);

constinit os_calls os = os_system;
