// One run of a program for the helper: started without a shell, with no
// descriptor, environment variable or signal setting of the caller's but
// what it is given, its output captured within fixed bounds, and killed when
// it outlives its deadline. It still shares what posix_spawn always passes
// on: the working directory, umask, credentials, process group and
// resource limits; the tool depends on none of them.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "client/child_wait.h"
#include "client/ovrik_dnsctl_client.h"
#include "client/spawn_platform.h"

namespace ovrik_client {
namespace {

// A stream being captured: its read end, and where its first bytes go.
struct capture {
    int fd;
    char *kept;
    size_t length;
};

long long monotonic_ms() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void close_pair(int ends[2]) {
    for (int i = 0; i < 2; i++)
        if (ends[i] >= 0)
            close(ends[i]);
    ends[0] = ends[1] = -1;
}

// A pipe end that landed on 0, 1 or 2 (the caller had one closed) is in the
// way of the child's file actions, which run in order: the open of
// /dev/null on 0, or the other stream's dup2, would replace it before it is
// moved to its own place. And a dup2 action onto itself clears close-on-exec
// only where the system does so (glibc does; POSIX asked for it late).
// Above 2, every end is moved by one action and touched by no other.
bool lift_above_standard(int ends[2]) {
    for (int i = 0; i < 2; i++) {
        if (ends[i] > 2)
            continue;
        int lifted = fcntl(ends[i], F_DUPFD_CLOEXEC, 3);
        if (lifted < 0)
            return false;
        close(ends[i]);
        ends[i] = lifted;
    }
    return true;
}

bool make_pipe(int ends[2]) {
    if (!make_capture_pipe(ends)) {
        ends[0] = ends[1] = -1;
        return false;
    }
    if (!lift_above_standard(ends)) {
        int cause = errno;
        close_pair(ends);
        errno = cause;
        return false;
    }
    return true;
}

// Every signal back to its default in the child, none blocked: the caller
// may ignore SIGPIPE or block SIGTERM, and the tool must not inherit that.
bool set_child_signals(posix_spawnattr_t *attr, short flags) {
    sigset_t none, all;
    sigemptyset(&none);
    sigemptyset(&all);
    for (int signal_number = 1; signal_number < NSIG; signal_number++)
        if (signal_number != SIGKILL && signal_number != SIGSTOP)
            sigaddset(&all, signal_number);
    int failure = posix_spawnattr_setsigmask(attr, &none);
    if (failure == 0)
        failure = posix_spawnattr_setsigdefault(attr, &all);
    if (failure == 0)
        failure = posix_spawnattr_setflags(attr, static_cast<short>(flags | POSIX_SPAWN_SETSIGMASK |
                                                                    POSIX_SPAWN_SETSIGDEF));
    errno = failure;
    return failure == 0;
}

// Starts PATH with standard input on /dev/null and OUT_END, ERR_END as its
// standard output and error. The pid, or -1 with errno.
pid_t spawn_child(const char *path, const char *const argv[], int out_end, int err_end) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    int failure = posix_spawn_file_actions_init(&actions);
    if (failure != 0) {
        errno = failure;
        return -1;
    }
    failure = posix_spawnattr_init(&attr);
    if (failure != 0) {
        posix_spawn_file_actions_destroy(&actions);
        errno = failure;
        return -1;
    }
    short flags = 0;
    pid_t pid = -1;
    failure = posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (failure == 0)
        failure = posix_spawn_file_actions_adddup2(&actions, out_end, STDOUT_FILENO);
    if (failure == 0)
        failure = posix_spawn_file_actions_adddup2(&actions, err_end, STDERR_FILENO);
    if (failure == 0 && !close_other_descriptors_in_child(&attr, &actions, &flags))
        failure = errno;
    if (failure == 0 && !set_child_signals(&attr, flags))
        failure = errno;
    // Nothing the caller's environment holds is for the tool: it takes no
    // setting from there, and a root child must not be steered by it.
    char *const empty_environment[] = {nullptr};
    if (failure == 0)
        failure = posix_spawn(&pid, path, &actions, &attr, const_cast<char *const *>(argv), empty_environment);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (failure != 0) {
        errno = failure;
        return -1;
    }
    return pid;
}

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

// Waits up to WAIT_MS (-1: no limit) for output or the child's end through
// WATCH, and reads what came. False when the watch failed (and the caller
// should look at the child at intervals from now on).
bool await_event(child_wait *watch, capture streams[2], int wait_ms, bool *exited) {
    int fds[2] = {streams[0].fd, streams[1].fd};
    bool readable[2];
    if (child_wait_for(watch, fds, wait_ms, readable, exited) != 0)
        return errno == EINTR;
    for (int i = 0; i < 2; i++)
        if (readable[i])
            drain(&streams[i], 16);
    return true;
}

enum class reaping { reaped, deadline_passed, lost };

// Captures the streams while PID runs, until it has exited and been reaped
// or the deadline passes; a child's end, not its pipes' end, ends the run,
// since a grandchild may hold them open. The end comes as an event where
// the system gives one, so the run ends as its program does. On reaped and
// lost, what the pipes already hold has been read. On deadline_passed the
// child may still be ours to kill. On lost (ECHILD: the caller lets the
// system reap its children, or reaps them itself) its status is gone and
// its pid may already belong to another process, which must not be
// signalled.
reaping watch_child(pid_t pid, capture streams[2], long long deadline_at, int *wait_status) {
    child_wait watch;
    int fds[2] = {streams[0].fd, streams[1].fd};
    bool watched = child_wait_open(&watch, pid, fds);
    bool exit_seen = false;
    // After the exit event, the child may not be ours to reap at once (a
    // tracer takes its end first; on Darwin the note comes a moment before
    // the zombie): looks from 1 ms apart, doubling.
    int check_ms = watched ? 1 : CHILD_CHECK_MS;
    reaping outcome;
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
            outcome = done == pid ? reaping::reaped : reaping::lost;
            break;
        }
        int wait_ms = remaining_ms(deadline_at);
        if (wait_ms == 0) {
            outcome = reaping::deadline_passed;
            break;
        }
        if (watched && !exit_seen) {
            if (!await_event(&watch, streams, wait_ms, &exit_seen)) {
                child_wait_close(&watch);
                watched = false;
                check_ms = CHILD_CHECK_MS;
            }
            continue;
        }
        if (wait_ms < 0 || wait_ms > check_ms)
            wait_ms = check_ms;
        if (exit_seen && check_ms < CHILD_CHECK_MS)
            check_ms *= 2;
        if (streams_open)
            capture_some(streams, wait_ms);
        else
            pause_ms(wait_ms < 5 ? wait_ms : 5);
    }
    child_wait_close(&watch);
    return outcome;
}

// Kills PID and reaps it, unless a last look finds it already gone: reaped
// here (its real status is then reported), or reaped by someone else, when
// its pid may have been reused and is not signalled.
reaping kill_and_reap(pid_t pid, int *wait_status) {
    pid_t done;
    while ((done = waitpid(pid, wait_status, WNOHANG)) < 0 && errno == EINTR) {
    }
    if (done == pid)
        return reaping::reaped;
    if (done < 0)
        return reaping::lost;
    kill(pid, SIGKILL);
    int ignored;
    while (waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
    }
    return reaping::deadline_passed;
}

// Cuts the kept bytes at the first newline and zero-terminates them.
void keep_first_line(char *text, size_t *length) {
    void *newline = memchr(text, '\n', *length);
    if (newline != nullptr)
        *length = static_cast<size_t>(static_cast<char *>(newline) - text);
    text[*length] = '\0';
}

int not_started(ovrik_run_result *result, int cause) {
    result->kind = OVRIK_RUN_NOT_STARTED;
    result->start_error = cause;
    result->stdout_length = result->stderr_length = 0;
    result->stdout_line[0] = result->stderr_line[0] = '\0';
    errno = cause;
    return -1;
}

} // namespace
} // namespace ovrik_client

extern "C" int ovrik_run_command(const char *path, const char *const argv[], long deadline_ms,
                                 ovrik_run_result *result) {
    using namespace ovrik_client;
    if (result == nullptr) {
        errno = EINVAL;
        return -1;
    }
    memset(result, 0, sizeof *result);
    // The bound keeps the deadline's arithmetic far from overflowing.
    if (path == nullptr || path[0] != '/' || argv == nullptr || argv[0] == nullptr ||
        deadline_ms > OVRIK_RUN_DEADLINE_MAX_MS)
        return not_started(result, EINVAL);
    long long deadline_at = deadline_ms > 0 ? monotonic_ms() + deadline_ms : -1;

    int out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
    if (!make_pipe(out_pipe) || !make_pipe(err_pipe)) {
        int cause = errno;
        close_pair(out_pipe);
        close_pair(err_pipe);
        return not_started(result, cause);
    }
    pid_t pid = spawn_child(path, argv, out_pipe[1], err_pipe[1]);
    int cause = errno;
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (pid < 0) {
        close(out_pipe[0]);
        close(err_pipe[0]);
        return not_started(result, cause);
    }

    capture streams[2] = {{out_pipe[0], result->stdout_line, 0}, {err_pipe[0], result->stderr_line, 0}};
    int wait_status = 0;
    reaping outcome = watch_child(pid, streams, deadline_at, &wait_status);
    if (outcome == reaping::deadline_passed)
        outcome = kill_and_reap(pid, &wait_status);
    for (capture &stream : streams)
        if (stream.fd >= 0)
            close(stream.fd);
    if (outcome == reaping::lost) {
        // It ran, and what it printed is kept; only how it ended is not
        // known, so no status is made up.
        result->kind = OVRIK_RUN_STATUS_LOST;
    } else if (outcome == reaping::deadline_passed) {
        result->kind = OVRIK_RUN_TIMED_OUT;
    } else if (WIFSIGNALED(wait_status)) {
        result->kind = OVRIK_RUN_SIGNALLED;
        result->status = WTERMSIG(wait_status);
    } else {
        result->kind = OVRIK_RUN_EXITED;
        result->status = WEXITSTATUS(wait_status);
    }
    result->stdout_length = streams[0].length;
    result->stderr_length = streams[1].length;
    keep_first_line(result->stdout_line, &result->stdout_length);
    keep_first_line(result->stderr_line, &result->stderr_length);
    return 0;
}
