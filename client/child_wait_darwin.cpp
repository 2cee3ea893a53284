// The child's end as an event on Darwin: one kqueue holds the pipes'
// EVFILT_READ and the child's EVFILT_PROC NOTE_EXIT, and kevent waits for
// either. (poll on a kqueue descriptor is not relied on.)
#ifdef __APPLE__

#include "client/child_wait.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <sys/event.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

namespace ovrik_client {

namespace {

// Applies one change to QUEUE; 0, or -1 with errno.
int change_queue(int queue, uintptr_t ident, int16_t filter, uint32_t notes) {
    struct kevent change;
    EV_SET(&change, ident, filter, EV_ADD, notes, 0, nullptr);
    return kevent(queue, &change, 1, nullptr, 0, nullptr);
}

bool close_keeping_cause(int queue) {
    int cause = errno;
    close(queue);
    errno = cause;
    return false;
}

} // namespace

bool child_wait_open(child_wait *wait, pid_t pid, const int streams[2]) {
    wait->fd = -1;
    wait->ended = false;
    // A kqueue is never inherited by a fork; close-on-exec covers an exec
    // made some other way.
    int queue = kqueue();
    if (queue < 0)
        return false;
    if (fcntl(queue, F_SETFD, FD_CLOEXEC) != 0)
        return close_keeping_cause(queue);
    // The note is delivered once, as the process exits; a child that has
    // already exited (a zombie, or reaped by someone else) is refused with
    // ESRCH, and that is the news itself.
    if (change_queue(queue, static_cast<uintptr_t>(pid), EVFILT_PROC, NOTE_EXIT) != 0) {
        if (errno != ESRCH)
            return close_keeping_cause(queue);
        wait->ended = true;
    }
    // Level-triggered: a pipe with bytes or at its end is reported until it
    // is read or closed, and closing it removes it from the queue.
    for (int i = 0; i < 2; i++)
        if (streams[i] >= 0 && change_queue(queue, static_cast<uintptr_t>(streams[i]), EVFILT_READ, 0) != 0)
            return close_keeping_cause(queue);
    wait->fd = queue;
    return true;
}

int child_wait_for(child_wait *wait, const int streams[2], int timeout_ms, bool readable[2], bool *exited) {
    readable[0] = readable[1] = false;
    *exited = wait->ended;
    if (wait->ended)
        return 0;
    timespec timeout{timeout_ms / 1000, (timeout_ms % 1000) * 1000000L};
    struct kevent events[3];
    int got = kevent(wait->fd, nullptr, 0, events, 3, timeout_ms < 0 ? nullptr : &timeout);
    if (got < 0)
        return -1;
    for (int i = 0; i < got; i++) {
        if (events[i].filter == EVFILT_PROC) {
            *exited = true;
            continue;
        }
        for (int stream = 0; stream < 2; stream++)
            if (streams[stream] >= 0 && events[i].ident == static_cast<uintptr_t>(streams[stream]))
                readable[stream] = true;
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
