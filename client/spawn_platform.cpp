#include "client/spawn_platform.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

namespace ovrik_client {

namespace {

// Closes both ends of a pipe that could not be set up; false, with errno
// still naming the cause.
bool close_pipe_keeping_cause(int ends[2]) {
    int cause = errno;
    close(ends[0]);
    close(ends[1]);
    errno = cause;
    return false;
}

// Only the read end is non-blocking: the child's writes must block on a
// full pipe, not fail. False with errno, both ends closed, on failure.
bool make_read_end_nonblocking(int ends[2]) {
    int status_flags = fcntl(ends[0], F_GETFL);
    if (status_flags < 0 || fcntl(ends[0], F_SETFL, status_flags | O_NONBLOCK) != 0)
        return close_pipe_keeping_cause(ends);
    return true;
}

} // namespace

#ifdef __APPLE__

bool make_capture_pipe(int ends[2]) {
    // Darwin has no pipe2. The window before FD_CLOEXEC is set does not
    // matter to our own children (POSIX_SPAWN_CLOEXEC_DEFAULT closes
    // everything they are not given); it matters only to another thread of
    // the caller that spawns at this very moment.
    if (pipe(ends) != 0)
        return false;
    if (fcntl(ends[0], F_SETFD, FD_CLOEXEC) != 0 || fcntl(ends[1], F_SETFD, FD_CLOEXEC) != 0)
        return close_pipe_keeping_cause(ends);
    return make_read_end_nonblocking(ends);
}

bool close_other_descriptors_in_child(posix_spawnattr_t *, posix_spawn_file_actions_t *, short *flags) {
    *flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
    return true;
}

#else

bool make_capture_pipe(int ends[2]) {
    if (pipe2(ends, O_CLOEXEC) != 0)
        return false;
    return make_read_end_nonblocking(ends);
}

bool close_other_descriptors_in_child(posix_spawnattr_t *, posix_spawn_file_actions_t *actions, short *) {
    // glibc 2.34 and later; it runs in the child after the dup2 actions,
    // so 0 to 2 survive and nothing the caller had open does.
    int failure = posix_spawn_file_actions_addclosefrom_np(actions, 3);
    if (failure != 0) {
        errno = failure;
        return false;
    }
    return true;
}

#endif

} // namespace ovrik_client
