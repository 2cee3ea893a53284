// Waiting for a run's output and for its program's end at once. Both
// systems tell of a child's exit as an event: Linux through a pidfd that
// polls readable, Darwin through a kqueue's EVFILT_PROC NOTE_EXIT. The run
// then ends when its program does, not at the next look. One file per
// system implements this (child_wait_linux.cpp, child_wait_darwin.cpp).
#pragma once

#include <sys/types.h>

namespace ovrik_client {

struct child_wait {
    int fd = -1;        // the pidfd, or the kqueue
    bool ended = false; // the child had ended before it could be watched
};

// Starts watching PID, a child of the caller that it has not reaped, with
// STREAMS the read ends of its output pipes (-1 for one already closed).
// True when the watch is set up, or when PID turned out to have ended
// already (ESRCH: a zombie, or reaped by someone else), which the first
// wait then reports. False with errno, nothing left open, when the system
// gives no such watch (a kernel without pidfd_open, a seccomp filter, no
// descriptor left): the caller then looks at the child at intervals.
bool child_wait_open(child_wait *wait, pid_t pid, const int streams[2]);

// Waits up to TIMEOUT_MS (-1 for no limit) for output, an end of file or
// an error on the open STREAMS (the same descriptors as at the open, or -1
// for those closed since) and for the child's end. Sets READABLE[i] and
// *EXITED (both cleared first) for what happened; nothing set means the
// time ran out. Once the exit has been reported, call this no more: the
// watch does not report it twice on Darwin and would report it without
// pause on Linux. 0, or -1 with errno (EINTR among others).
int child_wait_for(child_wait *wait, const int streams[2], int timeout_ms, bool readable[2], bool *exited);

// Closes the watch's descriptor; the streams stay open.
void child_wait_close(child_wait *wait);

} // namespace ovrik_client
