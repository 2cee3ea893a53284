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

} // namespace os_posix

// The table for a platform, given the two calls that differ between
// platforms.
constexpr os_calls os_calls_with(int (*full_sync)(int), int (*rename_exclusive)(int, const char *, const char *)) {
    return {os_posix::openat,  os_posix::close,    os_posix::read,   os_posix::write,  os_posix::fstat,
            os_posix::fstatat, os_posix::mkdirat,  os_posix::fchown, os_posix::fchmod, os_posix::fsync,
            full_sync,         os_posix::flock,    os_posix::unlinkat, rename_exclusive, os_posix::clock_realtime,
            os_posix::random32};
}
