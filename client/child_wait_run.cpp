#include "client/child_wait_run.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "client/child_wait.h"
#include "client/ovrik_dnsctl_client.h"

namespace ovrik_client {

namespace {

// How often a run is looked at when the system gives no event for its
// end: a child that left a grandchild holding its output is not waited for
// longer than this.
constexpr int CHILD_CHECK_MS = 20;

// Reads at most MOST_READS chunks of what is there; keeps what fits, drops
// the rest. The bound keeps a child that writes without pause from holding
// the caller here past its deadline. Closes the stream at its end or on a
// read error.
void drain(capture *stream, int most_reads) {
    char scratch[4096];
    for (int reads = 0; reads < most_reads;) {
        ssize_t got = read(stream->fd, scratch, sizeof scratch);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        if (got <= 0) {
            close(stream->fd);
            stream->fd = -1;
            return;
        }
        reads++;
        size_t room = OVRIK_RUN_TEXT_CAPACITY - 1 - stream->length;
        size_t keep = static_cast<size_t>(got) < room ? static_cast<size_t>(got) : room;
        memcpy(stream->kept + stream->length, scratch, keep);
        stream->length += keep;
    }
}

void close_streams(capture streams[2]) {
    for (int i = 0; i < 2; i++)
        if (streams[i].fd >= 0) {
            close(streams[i].fd);
            streams[i].fd = -1;
        }
}

// Milliseconds left before DEADLINE_AT, or -1 for no deadline.
int remaining_ms(long long deadline_at) {
    if (deadline_at < 0)
        return -1;
    long long left = deadline_at - monotonic_ms();
    return left <= 0 ? 0 : left > 1000000 ? 1000000 : static_cast<int>(left);
}

void pause_ms(int milliseconds) {
    timespec pause{milliseconds / 1000, (milliseconds % 1000) * 1000000L};
    nanosleep(&pause, nullptr);
}

// Waits up to WAIT_MS for output on the open streams (at least one) and
// reads what came.
void capture_some(capture streams[2], int wait_ms) {
    pollfd watched[2];
    nfds_t count = 0;
    capture *order[2];
    for (int i = 0; i < 2; i++)
        if (streams[i].fd >= 0) {
            watched[count] = {streams[i].fd, POLLIN, 0};
            order[count++] = &streams[i];
        }
    int ready = poll(watched, count, wait_ms);
    if (ready < 0 && errno != EINTR) {
        // Pause as poll would have, so that a failing poll does not make
        // a busy loop of looking at the child.
        pause_ms(wait_ms);
    }
    if (ready <= 0)
        return;
    for (nfds_t i = 0; i < count; i++)
        if (watched[i].revents != 0)
            drain(order[i], 16);
}

// How the run learns of its child's end: from the system's event where it
// gives one, otherwise by looking at intervals.
struct end_watch {
    child_wait wait;
    bool evented = false;
    bool exit_seen = false;
    int check_ms = CHILD_CHECK_MS;
};

// Waits up to WAIT_MS (-1: no limit) for the child's end or for output on
// the open streams, and reads what came. The caller then looks with
// waitpid whether the child has ended.
void wait_a_while(end_watch *watch, capture streams[2], int wait_ms) {
    if (watch->evented && !watch->exit_seen) {
        int fds[2] = {streams[0].fd, streams[1].fd};
        bool readable[2];
        if (child_wait_for(&watch->wait, fds, wait_ms, readable, &watch->exit_seen) != 0) {
            if (errno != EINTR) {
                child_wait_close(&watch->wait);
                watch->evented = false;
                watch->check_ms = CHILD_CHECK_MS;
            }
            return;
        }
        for (int i = 0; i < 2; i++)
            if (readable[i])
                drain(&streams[i], 16);
        // The exit seen, a first look comes at once.
        if (watch->exit_seen)
            watch->check_ms = 1;
        return;
    }
    // Without the event, or with the exit seen but the child not yet ours
    // to reap (a tracer takes its end first; on Darwin the note comes a
    // moment before the zombie), look at intervals; after an exit event
    // from 1 ms apart, doubling.
    if (wait_ms < 0 || wait_ms > watch->check_ms)
        wait_ms = watch->check_ms;
    if (watch->exit_seen && watch->check_ms < CHILD_CHECK_MS)
        watch->check_ms *= 2;
    if (streams[0].fd >= 0 || streams[1].fd >= 0)
        capture_some(streams, wait_ms);
    else
        pause_ms(wait_ms < 5 ? wait_ms : 5);
}

enum class watched_end { reaped, lost, deadline_passed };

// Captures the streams while PID runs, until it has been reaped or the
// deadline passes. On reaped and lost, what the pipes held when it ended
// has been read. On deadline_passed the child may still be ours to kill.
watched_end watch_until_deadline(pid_t pid, end_watch *watch, capture streams[2], long long deadline_at,
                                 int *wait_status) {
    for (;;) {
        bool streams_open = streams[0].fd >= 0 || streams[1].fd >= 0;
        // With both pipes closed and no deadline, only the child's end is
        // left to wait for.
        pid_t done = waitpid(pid, wait_status, streams_open || deadline_at >= 0 ? WNOHANG : 0);
        if (done < 0 && errno == EINTR)
            continue;
        if (done != 0) {
            // Whatever it wrote before it ended is in the pipes already.
            for (int i = 0; i < 2; i++)
                if (streams[i].fd >= 0)
                    drain(&streams[i], 64);
            return done == pid ? watched_end::reaped : watched_end::lost;
        }
        int wait_ms = remaining_ms(deadline_at);
        if (wait_ms == 0)
            return watched_end::deadline_passed;
        wait_a_while(watch, streams, wait_ms);
    }
}

// Kills PID and gives it OVRIK_RUN_KILL_WAIT_MS to end, unless a last look
// finds it already gone: reaped here (its real status is then reported),
// or reaped by someone else, when its pid may have been reused and is not
// signalled. SIGKILL takes effect only when a process leaves the kernel,
// and one asleep there uninterruptibly (on a frozen or hung file system)
// may not for a long time: it is left unreaped, for the caller.
run_end kill_and_reap(pid_t pid, end_watch *watch, int *wait_status) {
    pid_t done;
    while ((done = waitpid(pid, wait_status, WNOHANG)) < 0 && errno == EINTR) {
    }
    if (done == pid)
        return run_end::reaped;
    if (done < 0)
        return run_end::lost;
    kill(pid, SIGKILL);
    long long give_up_at = monotonic_ms() + OVRIK_RUN_KILL_WAIT_MS;
    capture none[2] = {{-1, nullptr, 0}, {-1, nullptr, 0}};
    for (;;) {
        int ignored;
        done = waitpid(pid, &ignored, WNOHANG);
        if (done < 0 && errno == EINTR)
            continue;
        // Reaped by someone else after the kill: it ended all the same.
        if (done != 0)
            return run_end::killed;
        int wait_ms = remaining_ms(give_up_at);
        if (wait_ms == 0)
            return run_end::unreaped;
        wait_a_while(watch, none, wait_ms);
    }
}

} // namespace

long long monotonic_ms() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

run_end follow_child(pid_t pid, capture streams[2], long long deadline_at, int *wait_status) {
    end_watch watch;
    int fds[2] = {streams[0].fd, streams[1].fd};
    watch.evented = child_wait_open(&watch.wait, pid, fds);
    watched_end watched = watch_until_deadline(pid, &watch, streams, deadline_at, wait_status);
    // Past the deadline, nothing more is read: the output so far is kept,
    // and on Darwin a closed pipe also leaves the watch's queue.
    close_streams(streams);
    run_end end = watched == watched_end::reaped ? run_end::reaped
                  : watched == watched_end::lost ? run_end::lost
                                                 : kill_and_reap(pid, &watch, wait_status);
    child_wait_close(&watch.wait);
    return end;
}

} // namespace ovrik_client
