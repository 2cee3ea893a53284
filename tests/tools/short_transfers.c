// Preloaded (LD_PRELOAD) into black-box runs of the production binaries:
// every read or write on a regular file moves at most a few bytes, as the
// system is allowed to but a local file system never does, so that each
// loop that must move a whole file is seen to finish the job. Pipes,
// terminals and everything else that is not a regular file pass through
// untouched, and so do calls of at most the allowed length.
//
// OVRIK_SHORT_TRANSFERS_MAX  the longest transfer, 1 or more (default 3);
//                            calls move 1, 2, ... up to it in turn.
// OVRIK_SHORT_TRANSFERS_LOG  a file to which the process appends, at exit,
//                            "reads R writes W\n": the calls this library
//                            shortened, so that a test can tell that it
//                            was in force.
//
// A fortified build calls __read_chk and __pread_chk where the compiler
// knows the buffer's size; they are cut short here too. The real calls are
// made as system calls, never looked up in the next library: that needs no
// dynamic look-up, which a sanitizer runtime beside this library would
// intercept.
#define _GNU_SOURCE
// This file defines read and write themselves, which the fortified
// headers' inline wrappers of the same names would clash with.
#undef _FORTIFY_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

static unsigned long transfers;
static unsigned long shortened_reads;
static unsigned long shortened_writes;

static size_t longest_transfer(void) {
    static size_t longest;
    if (longest == 0) {
        const char *text = getenv("OVRIK_SHORT_TRANSFERS_MAX");
        long value = text != NULL ? strtol(text, NULL, 10) : 0;
        longest = value >= 1 ? (size_t)value : 3;
    }
    return longest;
}

static int is_regular_file(int fd) {
    int saved = errno;
    struct stat record;
    int regular = fstat(fd, &record) == 0 && S_ISREG(record.st_mode);
    errno = saved;
    return regular;
}

// The length this call may ask the system for, counting it in *SHORTENED
// when that is less than LENGTH.
static size_t allowed_length(int fd, size_t length, unsigned long *shortened) {
    if (length <= 1 || !is_regular_file(fd))
        return length;
    size_t limit = 1 + transfers++ % longest_transfer();
    if (length <= limit)
        return length;
    ++*shortened;
    return limit;
}

ssize_t read(int fd, void *buffer, size_t length) {
    return syscall(SYS_read, fd, buffer, allowed_length(fd, length, &shortened_reads));
}

ssize_t write(int fd, const void *buffer, size_t length) {
    return syscall(SYS_write, fd, buffer, allowed_length(fd, length, &shortened_writes));
}

ssize_t pread(int fd, void *buffer, size_t length, off_t offset) {
    return syscall(SYS_pread64, fd, buffer, allowed_length(fd, length, &shortened_reads), offset);
}

ssize_t pwrite(int fd, const void *buffer, size_t length, off_t offset) {
    return syscall(SYS_pwrite64, fd, buffer, allowed_length(fd, length, &shortened_writes), offset);
}

// glibc's own check: asking for more than the buffer holds ends the process.
extern void __chk_fail(void) __attribute__((noreturn));

ssize_t __read_chk(int fd, void *buffer, size_t length, size_t buffer_length) {
    if (length > buffer_length)
        __chk_fail();
    return read(fd, buffer, length);
}

ssize_t __pread_chk(int fd, void *buffer, size_t length, off_t offset, size_t buffer_length) {
    if (length > buffer_length)
        __chk_fail();
    return pread(fd, buffer, length, offset);
}

__attribute__((destructor)) static void report_shortened_calls(void) {
    const char *path = getenv("OVRIK_SHORT_TRANSFERS_LOG");
    if (path == NULL)
        return;
    char line[64];
    int length = snprintf(line, sizeof line, "reads %lu writes %lu\n", shortened_reads, shortened_writes);
    if (length <= 0)
        return;
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    // One call of the real write: a short line to a local file is written whole.
    syscall(SYS_write, fd, line, (size_t)length);
    close(fd);
}
