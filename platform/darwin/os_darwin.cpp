// The Darwin calls behind the seam, and the plain POSIX ones.
#include "platform/os.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

// Every entry is a function of this file, never the address of a libc
// function: an address of libc's in the table would be a symbol that the
// dynamic linker has to look up before main, in both tables, on every run,
// whether the run makes that call or not. Through these the lookups happen
// lazily, once, and only for the calls a run makes.
int os_open(const char *path, int flags, mode_t mode) { return ::open(path, flags, mode); }
int os_openat(int dir_fd, const char *path, int flags, mode_t mode) { return ::openat(dir_fd, path, flags, mode); }
int os_close(int fd) { return ::close(fd); }
ssize_t os_read(int fd, void *buffer, size_t length) { return ::read(fd, buffer, length); }
ssize_t os_write(int fd, const void *buffer, size_t length) { return ::write(fd, buffer, length); }
int os_fstat(int fd, struct stat *record) { return ::fstat(fd, record); }
int os_fstatat(int dir_fd, const char *path, struct stat *record, int flags) {
    return ::fstatat(dir_fd, path, record, flags);
}
int os_lstat(const char *path, struct stat *record) { return ::lstat(path, record); }
int os_mkdir(const char *path, mode_t mode) { return ::mkdir(path, mode); }
int os_chown(const char *path, uid_t owner, gid_t group) { return ::chown(path, owner, group); }
int os_chmod(const char *path, mode_t mode) { return ::chmod(path, mode); }
int os_fchown(int fd, uid_t owner, gid_t group) { return ::fchown(fd, owner, group); }
int os_fchmod(int fd, mode_t mode) { return ::fchmod(fd, mode); }
int os_fsync(int fd) { return ::fsync(fd); }

// Also flushes the drive's write cache; a file system that refuses it
// fails here, and the caller falls back to fsync.
int os_full_sync(int fd) { return ::fcntl(fd, F_FULLFSYNC, 0); }

int os_flock(int fd, int operation) { return ::flock(fd, operation); }
int os_unlinkat(int dir_fd, const char *path, int flags) { return ::unlinkat(dir_fd, path, flags); }

int os_rename_exclusive(int dir_fd, const char *from, const char *to) {
    return ::renameatx_np(dir_fd, from, dir_fd, to, RENAME_EXCL);
}

int os_clock_realtime(struct timespec *now) { return ::clock_gettime(CLOCK_REALTIME, now); }

uint32_t os_random32() { return ::arc4random(); }

} // namespace

constexpr os_calls os_system = {
    os_open,     os_openat,  os_close,     os_read,      os_write,     os_fstat,
    os_fstatat,  os_lstat,   os_mkdir,     os_chown,     os_chmod,     os_fchown,
    os_fchmod,   os_fsync,   os_full_sync, os_flock,     os_unlinkat,  os_rename_exclusive,
    os_clock_realtime,       os_random32,
};

constinit os_calls os = os_system;
