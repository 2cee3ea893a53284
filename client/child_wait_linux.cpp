// The child's end as an event on Linux: a pidfd (Linux 5.3) polls readable
// once the process has exited, beside the pipes in one poll.
#ifndef __APPLE__

#include "client/child_wait.h"

#include <errno.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace ovrik_client {

namespace {

// glibc added a wrapper only in 2.36; the system call is older.
int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    errno = ENOSYS;
    return -1;
#endif
}

} // namespace

bool child_wait_open(child_wait *wait, pid_t pid, const int[2]) {
    // A pidfd is close-on-exec from the start.
    wait->fd = open_pidfd(pid);
    wait->ended = wait->fd < 0 && errno == ESRCH;
    return wait->fd >= 0 || wait->ended;
}

int child_wait_for(child_wait *wait, const int streams[2], int timeout_ms, bool readable[2], bool *exited) {
    readable[0] = readable[1] = false;
    *exited = wait->ended;
    if (wait->ended)
        return 0;
    pollfd watched[3];
    int stream_of[3];
    nfds_t count = 0;
    for (int i = 0; i < 2; i++)
        if (streams[i] >= 0) {
            watched[count] = {streams[i], POLLIN, 0};
            stream_of[count++] = i;
        }
    watched[count] = {wait->fd, POLLIN, 0};
    stream_of[count++] = -1;
    if (poll(watched, count, timeout_ms) < 0)
        return -1;
    for (nfds_t i = 0; i < count; i++) {
        if (watched[i].revents == 0)
            continue;
        if (stream_of[i] < 0)
            *exited = true;
        else
            readable[stream_of[i]] = true;
    }
    return 0;
}

void child_wait_close(child_wait *wait) {
    if (wait->fd >= 0)
        close(wait->fd);
    wait->fd = -1;
}

} // namespace ovrik_client

#endif
