// The test that a file is private to root, and the three ways of forcing data
// to stable storage. None prints or decides a status; each returns a result
// and leaves the cause of a failure in errno.
#pragma once

#include <sys/stat.h>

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
