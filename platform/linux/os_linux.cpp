// Linux equivalents of the Darwin calls, and the plain POSIX ones.
#include "platform/os.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

int os_open(const char *path, int flags, mode_t mode) { return ::open(path, flags, mode); }
int os_openat(int dir_fd, const char *path, int flags, mode_t mode) { return ::openat(dir_fd, path, flags, mode); }
int os_fstatat(int dir_fd, const char *path, struct stat *record, int flags) {
    return ::fstatat(dir_fd, path, record, flags);
}

// Linux has no call that also flushes the drive cache, so report it the way
// a Darwin file system that refuses F_FULLFSYNC does; fsync then decides.
int os_full_sync(int) {
    errno = ENOTSUP;
    return -1;
}

int os_rename_exclusive(int dir_fd, const char *from, const char *to) {
    return ::renameat2(dir_fd, from, dir_fd, to, RENAME_NOREPLACE);
}

int os_clock_realtime(struct timespec *now) { return ::clock_gettime(CLOCK_REALTIME, now); }

uint32_t os_random32() { return ::arc4random(); }

} // namespace

constexpr os_calls os_system = {
    os_open,  os_openat, ::close,    ::read,         ::write,        ::fstat,          os_fstatat,
    ::lstat,  ::mkdir,   ::chown,    ::chmod,        ::fchown,       ::fchmod,         ::fsync,
    os_full_sync, ::flock, ::unlinkat, os_rename_exclusive, os_clock_realtime, os_random32,
};

constinit os_calls os = os_system;
