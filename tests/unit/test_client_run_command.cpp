// One run of a program through the client library, against a probe that
// reports what it was started with: nothing of the caller's may reach it,
// its output is bounded, and it cannot outlive its deadline.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "client/ovrik_dnsctl_client.h"

namespace {

constexpr char PROBE[] = OVRIK_SPAWN_PROBE;

int run_probe(std::initializer_list<const char *> arguments, long deadline_ms, ovrik_run_result *result) {
    const char *argv[8] = {PROBE};
    size_t count = 1;
    for (const char *argument : arguments)
        argv[count++] = argument;
    argv[count] = nullptr;
    return ovrik_run_command(PROBE, argv, deadline_ms, result);
}

double seconds_since(const timespec &start) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec - start.tv_sec) + (now.tv_nsec - start.tv_nsec) / 1e9;
}

constexpr char CLEAN_REPORT[] = "fds=0,1,2 env=0 stdin=null sigpipe=default blocked=none";

TEST(ClientRunCommand, TheChildGetsNothingOfTheCaller) {
    // What a helper might hold when it runs the tool: a descriptor without
    // close-on-exec, SIGPIPE ignored, a signal blocked, a variable set.
    int leaked = open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 3);
    int leaked_pipe[2];
    ASSERT_EQ(pipe(leaked_pipe), 0);
    struct sigaction ignore {}, previous_pipe{};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &previous_pipe);
    sigset_t usr1, previous_mask;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    sigprocmask(SIG_BLOCK, &usr1, &previous_mask);
    setenv("OVRIK_CLIENT_TEST_SECRET", "x", 1);

    ovrik_run_result result;
    int done = run_probe({"report"}, 10000, &result);

    unsetenv("OVRIK_CLIENT_TEST_SECRET");
    sigprocmask(SIG_SETMASK, &previous_mask, nullptr);
    sigaction(SIGPIPE, &previous_pipe, nullptr);
    close(leaked);
    close(leaked_pipe[0]);
    close(leaked_pipe[1]);

    ASSERT_EQ(done, 0);
    EXPECT_EQ(result.kind, OVRIK_RUN_EXITED);
    EXPECT_EQ(result.status, 0);
    EXPECT_STREQ(result.stdout_line, CLEAN_REPORT);
    EXPECT_EQ(result.stdout_length, strlen(CLEAN_REPORT));
    // Only the first line of a stream is kept.
    EXPECT_STREQ(result.stderr_line, "probe: two");
}

// A caller whose standard descriptors are closed gets pipes on 0 to 2;
// the child must still see its output where it writes it.
TEST(ClientRunCommand, ACallerWithClosedStandardDescriptorsStillCapturesOutput) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(0);
        close(1);
        close(2);
        ovrik_run_result result;
        bool clean = run_probe({"report"}, 10000, &result) == 0 && result.kind == OVRIK_RUN_EXITED &&
                     result.status == 0 && strcmp(result.stdout_line, CLEAN_REPORT) == 0 &&
                     strcmp(result.stderr_line, "probe: two") == 0;
        _exit(clean ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(ClientRunCommand, OutputIsBoundedAndTheRestDrained) {
    // Far more than a pipe holds on both streams: a run that stopped
    // reading one of them would never end.
    ovrik_run_result result;
    ASSERT_EQ(run_probe({"flood", "1048576"}, 20000, &result), 0);
    EXPECT_EQ(result.kind, OVRIK_RUN_EXITED);
    EXPECT_EQ(result.status, 3);
    EXPECT_EQ(result.stdout_length, static_cast<size_t>(OVRIK_RUN_TEXT_CAPACITY - 1));
    EXPECT_EQ(result.stderr_length, static_cast<size_t>(OVRIK_RUN_TEXT_CAPACITY - 1));
    EXPECT_EQ(result.stdout_line[OVRIK_RUN_TEXT_CAPACITY - 1], '\0');
    EXPECT_EQ(std::string(result.stdout_line), std::string(OVRIK_RUN_TEXT_CAPACITY - 1, 'x'));
}

// A child that keeps its pipes open, and one that closes them (closed pipes
// do not mean the run is over): both are killed at the deadline and reaped.
TEST(ClientRunCommand, ARunPastItsDeadlineIsKilledAndReaped) {
    struct {
        const char *mode;
        long deadline_ms;
    } cases[] = {{"sleep", 200}, {"closer", 300}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mode);
        timespec start{};
        clock_gettime(CLOCK_MONOTONIC, &start);
        ovrik_run_result result;
        ASSERT_EQ(run_probe({c.mode}, c.deadline_ms, &result), 0);
        double seconds = seconds_since(start);
        EXPECT_EQ(result.kind, OVRIK_RUN_TIMED_OUT);
        // The clock is read in whole milliseconds.
        EXPECT_GE(seconds, (c.deadline_ms - 10) / 1000.0);
        EXPECT_LT(seconds, 5.0);
        // Reaped: no child of ours is left, not even a zombie.
        int status;
        errno = 0;
        EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1);
        EXPECT_EQ(errno, ECHILD);
    }
}

// A run that the kill cannot end at once is not waited for. A tracer of
// its own takes the probe's end before its parent may reap it, as the
// kernel holds a process asleep on a frozen file system: the run is
// reported unreaped, with the pid by which the caller reaps it later.
TEST(ClientRunCommand, ARunNotEndedAfterTheKillIsLeftToTheCallerToReap) {
    constexpr long deadline_ms = 300;
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    ovrik_run_result result;
    ASSERT_EQ(run_probe({"traced"}, deadline_ms, &result), 0);
    double seconds = seconds_since(start);
    int tracer = 0;
    if (sscanf(result.stdout_line, "tracer %d", &tracer) != 1 || tracer <= 0)
        FAIL() << "no tracer: " << result.kind << " " << result.status << " " << result.stdout_line;
    int status = 0;
    pid_t still_ours = result.pid > 0 ? waitpid(result.pid, &status, WNOHANG) : -1;
    kill(tracer, SIGKILL);

    EXPECT_EQ(result.kind, OVRIK_RUN_UNREAPED);
    // Given its time to end after the kill, but not held until the
    // tracer lets go.
    EXPECT_GE(seconds, (deadline_ms + OVRIK_RUN_KILL_WAIT_MS - 10) / 1000.0);
    EXPECT_LT(seconds, 10.0);
    ASSERT_GT(result.pid, 0);
    EXPECT_EQ(still_ours, 0);
    // With the tracer gone, the caller reaps it and learns it was killed.
    ASSERT_EQ(waitpid(result.pid, &status, 0), result.pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    // Every other kind leaves no pid behind.
    ASSERT_EQ(run_probe({"sleep"}, 100, &result), 0);
    EXPECT_EQ(result.kind, OVRIK_RUN_TIMED_OUT);
    EXPECT_EQ(result.pid, 0);
}

// A run ends when its program does: a grandchild that keeps the pipes open
// must neither make an exited run look timed out nor hold the caller.
TEST(ClientRunCommand, AGrandchildHoldingTheOutputDoesNotOutliveTheRun) {
    for (long deadline_ms : {0L, 3000L}) {
        SCOPED_TRACE(deadline_ms);
        timespec start{};
        clock_gettime(CLOCK_MONOTONIC, &start);
        ovrik_run_result result;
        ASSERT_EQ(run_probe({"grandchild"}, deadline_ms, &result), 0);
        double seconds = seconds_since(start);
        int grandchild = 0;
        if (sscanf(result.stdout_line, "grandchild %d", &grandchild) == 1 && grandchild > 0)
            kill(grandchild, SIGKILL);
        EXPECT_EQ(result.kind, OVRIK_RUN_EXITED);
        EXPECT_EQ(result.status, 5);
        EXPECT_GT(grandchild, 0) << result.stdout_line;
        EXPECT_LT(seconds, 1.5);
    }
}

TEST(ClientRunCommand, ReportsHowARunEnded) {
    ovrik_run_result result;
    ASSERT_EQ(run_probe({"die", "15"}, 10000, &result), 0);
    EXPECT_EQ(result.kind, OVRIK_RUN_SIGNALLED);
    EXPECT_EQ(result.status, SIGTERM);

    ASSERT_EQ(run_probe({"unknown-mode"}, 0, &result), 0);
    EXPECT_EQ(result.kind, OVRIK_RUN_EXITED);
    EXPECT_EQ(result.status, 64);
}

void reap_every_child(int) {
    int saved = errno;
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    errno = saved;
}

// A caller that lets the system, or its own handler, take its children's
// statuses must still learn that the run happened and what it printed:
// never "could not start", which would drop a quarantine's printed path.
TEST(ClientRunCommand, AStatusTakenByTheCallerIsReportedLostWithTheOutputKept) {
    struct caller_case {
        const char *name;
        void (*handler)(int);
        int flags;
        bool always_lost;
    };
    const caller_case cases[] = {
        {"SIGCHLD ignored", SIG_IGN, 0, true},
        {"SA_NOCLDWAIT", SIG_DFL, SA_NOCLDWAIT, true},
        {"a handler that reaps every child", reap_every_child, SA_RESTART, false},
    };
    for (const caller_case &c : cases) {
        SCOPED_TRACE(c.name);
        struct sigaction action {}, previous{};
        action.sa_handler = c.handler;
        action.sa_flags = c.flags;
        sigemptyset(&action.sa_mask);
        sigaction(SIGCHLD, &action, &previous);
        for (long deadline_ms : {0L, 10000L})
            for (int round = 0; round < 10; round++) {
                ovrik_run_result result;
                int done = run_probe({"report"}, deadline_ms, &result);
                EXPECT_EQ(done, 0);
                if (c.always_lost || result.kind != OVRIK_RUN_EXITED)
                    EXPECT_EQ(result.kind, OVRIK_RUN_STATUS_LOST);
                else
                    EXPECT_EQ(result.status, 0);
                EXPECT_STREQ(result.stdout_line, CLEAN_REPORT);
                EXPECT_STREQ(result.stderr_line, "probe: two");
            }
        sigaction(SIGCHLD, &previous, nullptr);
    }
}

TEST(ClientRunCommand, ReportsWhatCouldNotStart) {
    struct start_case {
        const char *path;
        int cause;
    };
    const start_case cases[] = {
        {"/nonexistent/ovrik-dnsctl", ENOENT},
        {"relative/ovrik-dnsctl", EINVAL},
        {"/dev/null", EACCES},
    };
    for (const start_case &c : cases) {
        SCOPED_TRACE(c.path);
        const char *argv[] = {c.path, nullptr};
        ovrik_run_result result;
        errno = 0;
        EXPECT_EQ(ovrik_run_command(c.path, argv, 1000, &result), -1);
        EXPECT_EQ(errno, c.cause);
        EXPECT_EQ(result.kind, OVRIK_RUN_NOT_STARTED);
        EXPECT_EQ(result.start_error, c.cause);
        EXPECT_STREQ(result.stdout_line, "");
        EXPECT_STREQ(result.stderr_line, "");
    }
    // A deadline so far off that adding it to the clock would overflow is
    // refused, not silently read as none.
    for (long deadline_ms : {OVRIK_RUN_DEADLINE_MAX_MS + 1, LONG_MAX}) {
        ovrik_run_result result;
        errno = 0;
        EXPECT_EQ(run_probe({"report"}, deadline_ms, &result), -1);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(result.kind, OVRIK_RUN_NOT_STARTED);
    }
    ovrik_run_result result;
    EXPECT_EQ(run_probe({"report"}, OVRIK_RUN_DEADLINE_MAX_MS, &result), 0);
    EXPECT_EQ(result.kind, OVRIK_RUN_EXITED);
}

} // namespace
