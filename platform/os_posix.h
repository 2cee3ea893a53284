// The calls that are the same on every platform, as functions of our own for
// the system-call table. Every entry of the table is such a function, never
// the address of a libc function: an address of libc's in the table would be
// a symbol that the dynamic linker has to look up before main, on every run,
// whether the run makes that call or not. Through these the lookups happen
// lazily, once, and only for the calls a run makes.
#pragma once

#include "platform/os.h"

#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace os_posix {

inline int openat(int dir_fd, const char *path, int flags, mode_t mode) { return ::openat(dir_fd, path, flags, mode); }
inline int close(int fd) { return ::close(fd); }
inline ssize_t read(int fd, void *buffer, size_t length) { return ::read(fd, buffer, length); }
inline ssize_t write(int fd, const void *buffer, size_t length) { return ::write(fd, buffer, length); }
inline int fstat(int fd, struct stat *record) { return ::fstat(fd, record); }
inline int fstatat(int dir_fd, const char *path, struct stat *record, int flags) {
    return ::fstatat(dir_fd, path, record, flags);
}
inline int mkdirat(int dir_fd, const char *path, mode_t mode) { return ::mkdirat(dir_fd, path, mode); }
inline int fchown(int fd, uid_t owner, gid_t group) { return ::fchown(fd, owner, group); }
inline int fchmod(int fd, mode_t mode) { return ::fchmod(fd, mode); }
inline int fsync(int fd) { return ::fsync(fd); }
inline int flock(int fd, int operation) { return ::flock(fd, operation); }
inline int unlinkat(int dir_fd, const char *path, int flags) { return ::unlinkat(dir_fd, path, flags); }
inline int clock_realtime(struct timespec *now) { return ::clock_gettime(CLOCK_REALTIME, now); }
inline uint32_t random32() { return ::arc4random(); }

// Closes every number from LOWEST below the hard descriptor limit: the
// fallback when the open descriptors cannot be listed. Not the soft limit,
// which a caller may have lowered below a descriptor it left open. Both
// kernels cap the hard limit far below 2^20 (Linux's fs.nr_open, Darwin's
// kern.maxfilesperproc); the cap only bounds an unlimited one.
inline void close_descriptors_below_hard_limit(int lowest) {
    constexpr rlim_t most_walked = 1u << 20;
    rlimit limits{};
    rlim_t limit = ::getrlimit(RLIMIT_NOFILE, &limits) == 0 ? limits.rlim_max : most_walked;
    if (limit == RLIM_INFINITY || limit > most_walked)
        limit = most_walked;
    for (rlim_t fd = static_cast<rlim_t>(lowest); fd < limit; ++fd)
        ::close(static_cast<int>(fd));
}

} // namespace os_posix

// The table for a platform, given the two calls that differ between
// platforms.
constexpr os_calls os_calls_with(int (*full_sync)(int), int (*rename_exclusive)(int, const char *, const char *)) {
    return {os_posix::openat,  os_posix::close,    os_posix::read,   os_posix::write,  os_posix::fstat,
            os_posix::fstatat, os_posix::mkdirat,  os_posix::fchown, os_posix::fchmod, os_posix::fsync,
            full_sync,         os_posix::flock,    os_posix::unlinkat, rename_exclusive, os_posix::clock_realtime,
            os_posix::random32};
}
