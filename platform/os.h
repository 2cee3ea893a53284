// Every system call that the tool's durability and safety rest on goes
// through this one table, so that a test can make the Nth call of a named
// operation fail, or be interrupted, without touching the tool's logic. The
// Darwin-only calls (exclusive rename, full sync, arc4random) get their
// Linux equivalents here and nowhere else.
//
// Each entry behaves exactly like the system call it names: a result of -1
// (or a short count) with the cause in errno.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

struct os_calls {
    int (*openat)(int dir_fd, const char *path, int flags, mode_t mode);
    int (*close)(int fd);
    ssize_t (*read)(int fd, void *buffer, size_t length);
    ssize_t (*write)(int fd, const void *buffer, size_t length);
    int (*fstat)(int fd, struct stat *record);
    int (*fstatat)(int dir_fd, const char *path, struct stat *record, int flags);
    int (*mkdirat)(int dir_fd, const char *path, mode_t mode);
    int (*fchown)(int fd, uid_t owner, gid_t group);
    int (*fchmod)(int fd, mode_t mode);
    int (*fsync)(int fd);
    // The sync that also flushes the drive's write cache (F_FULLFSYNC).
    // Linux has none: it fails with ENOTSUP, and callers fall back to fsync.
    int (*full_sync)(int fd);
    int (*flock)(int fd, int operation);
    int (*unlinkat)(int dir_fd, const char *path, int flags);
    // Renames within one directory, failing with EEXIST instead of
    // replacing an entry that already has the new name.
    int (*rename_exclusive)(int dir_fd, const char *from, const char *to);
    int (*clock_realtime)(struct timespec *now);
    uint32_t (*random32)(void);
};

// The table in force. Production never changes it; tests swap entries.
extern os_calls os;
// The real calls, for tests that wrap an entry and then delegate.
extern const os_calls os_system;

// Closes every descriptor from LOWEST up, whatever the caller left open,
// without walking up to a descriptor limit that may be huge. It cannot fail:
// where the platform's quick way is refused it closes the descriptors that
// the system lists as open, one by one, and only without such a list every
// number below the hard limit (the soft one may have been lowered below a
// descriptor the caller left open). Not in the table, as no test needs to
// break it.
void close_descriptors_from(int lowest);
