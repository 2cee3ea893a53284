// Test-only child for the client library's run function: tells what it was
// started with, or misbehaves in the ways a run may.
//
//   spawn_probe report       one line on stdout: open descriptors, number of
//                            environment entries, whether stdin is /dev/null,
//                            SIGPIPE's disposition and the blocked signals;
//                            "probe: two\nlines" on stderr
//   spawn_probe flood BYTES  BYTES of output on each stream, then exit 3
//   spawn_probe sleep        sleeps until killed
//   spawn_probe die SIGNAL   kills itself with SIGNAL
//   spawn_probe grandchild   leaves a child holding its output for 5 s,
//                            prints "grandchild PID" and exits 5
//   spawn_probe closer       closes its output, then sleeps until killed
//   spawn_probe traced       has a process of its own trace it, prints
//                            "tracer PID" and sleeps until killed; the
//                            tracer never waits, so the probe's end goes to
//                            it and its parent cannot reap it until the
//                            tracer is gone (it lives 60 s)
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <unistd.h>

extern char **environ;

namespace {

int report() {
    char descriptors[512] = "";
    DIR *listing = opendir("/proc/self/fd");
    if (listing == nullptr)
        return 70;
    int own = dirfd(listing);
    while (dirent *entry = readdir(listing)) {
        if (entry->d_name[0] == '.' || atoi(entry->d_name) == own)
            continue;
        if (descriptors[0] != '\0')
            strncat(descriptors, ",", sizeof descriptors - strlen(descriptors) - 1);
        strncat(descriptors, entry->d_name, sizeof descriptors - strlen(descriptors) - 1);
    }
    closedir(listing);
    int environment = 0;
    for (char **entry = environ; *entry != nullptr; entry++)
        environment++;
    struct stat input, null_device;
    bool stdin_null = fstat(0, &input) == 0 && stat("/dev/null", &null_device) == 0 &&
                      input.st_rdev == null_device.st_rdev && S_ISCHR(input.st_mode);
    struct sigaction pipe_action;
    sigaction(SIGPIPE, nullptr, &pipe_action);
    sigset_t blocked;
    sigprocmask(SIG_BLOCK, nullptr, &blocked);
    bool none_blocked = true;
    for (int signal_number = 1; signal_number < NSIG; signal_number++)
        if (sigismember(&blocked, signal_number) == 1)
            none_blocked = false;
    printf("fds=%s env=%d stdin=%s sigpipe=%s blocked=%s\n", descriptors, environment,
           stdin_null ? "null" : "other", pipe_action.sa_handler == SIG_DFL ? "default" : "changed",
           none_blocked ? "none" : "some");
    fputs("probe: two\nlines\n", stderr);
    return 0;
}

int flood(long bytes) {
    static char block[8192];
    memset(block, 'x', sizeof block);
    for (long left = bytes; left > 0; left -= static_cast<long>(sizeof block)) {
        size_t size = left < static_cast<long>(sizeof block) ? static_cast<size_t>(left) : sizeof block;
        if (write(1, block, size) < 0 || write(2, block, size) < 0)
            return 71;
    }
    return 3;
}

int traced() {
    pid_t probe = getpid();
    int ready[2];
    if (pipe(ready) != 0)
        return 71;
    fflush(stdout);
    pid_t tracer = fork();
    if (tracer < 0)
        return 71;
    if (tracer == 0) {
        // Not holding the probe's output: only the probe's end matters.
        int null_device = open("/dev/null", O_WRONLY);
        if (null_device < 0 || dup2(null_device, 1) < 0 || dup2(null_device, 2) < 0)
            _exit(71);
        close(ready[0]);
        char answer = ptrace(PTRACE_SEIZE, probe, nullptr, nullptr) == 0 ? 'y' : 'n';
        if (write(ready[1], &answer, 1) != 1)
            _exit(71);
        sleep(60);
        _exit(0);
    }
    close(ready[1]);
    char answer = 'n';
    if (read(ready[0], &answer, 1) != 1 || answer != 'y')
        return 70;
    printf("tracer %d\n", static_cast<int>(tracer));
    fflush(stdout);
    for (;;)
        pause();
}

} // namespace

int main(int argc, char **argv) {
    if (argc >= 2 && strcmp(argv[1], "report") == 0)
        return report();
    if (argc == 3 && strcmp(argv[1], "flood") == 0)
        return flood(atol(argv[2]));
    if (argc == 2 && strcmp(argv[1], "sleep") == 0) {
        for (;;)
            pause();
    }
    if (argc == 2 && strcmp(argv[1], "grandchild") == 0) {
        pid_t child = fork();
        if (child == 0) {
            sleep(5);
            _exit(0);
        }
        printf("grandchild %d\n", static_cast<int>(child));
        return 5;
    }
    if (argc == 2 && strcmp(argv[1], "closer") == 0) {
        close(1);
        close(2);
        for (;;)
            pause();
    }
    if (argc == 2 && strcmp(argv[1], "traced") == 0)
        return traced();
    if (argc == 3 && strcmp(argv[1], "die") == 0) {
        signal(atoi(argv[2]), SIG_DFL);
        raise(atoi(argv[2]));
    }
    return 64;
}
