// Following one started run to its end: its output captured within fixed
// bounds, its end learnt as soon as the system tells of it, and the run
// killed when it outlives its deadline, without waiting for ever on one
// that a kill cannot end at once.
#pragma once

#include <stddef.h>
#include <sys/types.h>

namespace ovrik_client {

// A stream being captured: its read end (-1 once closed), and where its
// first bytes go: KEPT has room for OVRIK_RUN_TEXT_CAPACITY - 1 of them.
struct capture {
    int fd;
    char *kept;
    size_t length;
};

enum class run_end {
    // Reaped here; the wait status says how it ended.
    reaped,
    // Its status was taken by someone else (ECHILD): the caller lets the
    // system reap its children, or reaps them itself. Its pid may already
    // name another process, so it was not signalled.
    lost,
    // Outlived the deadline, was killed with SIGKILL and has ended.
    killed,
    // Outlived the deadline and was sent SIGKILL, but had not ended
    // OVRIK_RUN_KILL_WAIT_MS later; it is still the caller's child.
    unreaped,
};

// The monotonic clock in milliseconds.
long long monotonic_ms();

// Follows PID, a child of the caller started with STREAMS as its output
// pipes, until it ends or DEADLINE_AT (monotonic_ms; -1 for none) passes.
// A child's end, not its pipes' end, ends the run, since a grandchild may
// hold them open. Sets *WAIT_STATUS on reaped. Closes both streams in
// every case; what they held when the child ended has been read, and on
// killed or unreaped what they held at the deadline.
run_end follow_child(pid_t pid, capture streams[2], long long deadline_at, int *wait_status);

} // namespace ovrik_client
