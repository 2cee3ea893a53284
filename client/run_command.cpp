// One run of a program for the helper: started without a shell, with no
// descriptor, environment variable or signal setting of the caller's but
// what it is given, then followed to its end (client/child_wait_run.h). It
// still shares what posix_spawn always passes on: the working directory,
// umask, credentials, process group and resource limits; the tool depends
// on none of them but the limits (see ovrik_run_command in the header).
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "client/child_wait_run.h"
#include "client/ovrik_dnsctl_client.h"
#include "client/spawn_platform.h"

namespace ovrik_client {
namespace {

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
    run_end end = follow_child(pid, streams, deadline_at, &wait_status);
    if (end == run_end::lost) {
        // It ran, and what it printed is kept; only how it ended is not
        // known, so no status is made up.
        result->kind = OVRIK_RUN_STATUS_LOST;
    } else if (end == run_end::killed) {
        result->kind = OVRIK_RUN_TIMED_OUT;
    } else if (end == run_end::unreaped) {
        // Left as it is: waiting on would hold the caller for as long as
        // the kernel holds the child. It is the caller's to reap.
        result->kind = OVRIK_RUN_UNREAPED;
        result->pid = pid;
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
