// The test that a file is private to root, and the three ways of forcing data
// to stable storage. None prints or decides a status; each returns a result
// and leaves the cause of a failure in errno.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

// For an existing entry that must be a regular file but is only known to be
// one after fstat of the open descriptor: nothing under the name may be
// followed (O_NOFOLLOW), stall the run while it holds the lock (O_NONBLOCK:
// a FIFO), or become the controlling terminal (O_NOCTTY: a tty device). On
// a regular file neither of the last two changes anything.
constexpr int EXISTING_FILE_OPEN_FLAGS = O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

// True for a regular file owned by 0:0 whose permission bits are exactly
// 0600. A record of a symbolic link fails. Never sets errno: a caller that
// reports the refusal with errno text sets EPERM itself.
bool is_root_private_file(const struct stat &record);

// fsync, repeated while interrupted. False with the last fsync's errno.
bool fsync_descriptor(int fd);

// fsync of the open state directory. False with EBADF, and no system call,
// when the state directory is not open.
bool sync_directory();

// Forces a regular file's data to stable storage: the full sync that also
// flushes the drive's cache, or plain fsync where the file system (or the
// platform) refuses it. False with the fallback fsync's errno. The
// descriptor stays open and owned by the caller either way.
bool sync_file_fully(int fd);
