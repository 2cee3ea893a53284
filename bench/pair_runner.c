/* Runs two commands in alternation and times each run, from fork to the
 * end of wait4, with the state each run needs put back before it.
 *
 *   pair_runner pairs N STATUS RESET -- A ARGS... -- B ARGS...
 *   pair_runner once RESET -- COMMAND ARGS...
 *
 * `pairs` makes N pairs after a few unrecorded ones, A first in even pairs
 * and B first in odd ones so that neither profits from going second, and
 * prints one line per pair: "A_ns B_ns A_maxrss_kb B_maxrss_kb". Every run
 * must exit with STATUS, or the runner stops: a floor or a tool that took
 * another path would be measured doing something else.
 * `once` puts the state back and runs COMMAND once with the standard
 * streams inherited, exiting with its status (for callgrind).
 *
 * RESET is a ';'-separated list, applied before every run and cheap when
 * nothing changed:
 *   unlink:PATH            remove PATH if present
 *   put:SOURCE:PATH:MODE   make PATH (owner 0:0, octal MODE) hold SOURCE's bytes
 *   sweep:DIRECTORY:PREFIX remove the entries whose names start with PREFIX
 * Whatever a reset changes is synced before the run, so that every run
 * starts, as in use, from a tree that earlier runs left durable.
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <libgen.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

enum { warm_up_pairs = 5 };

static void die(const char *what) {
    fprintf(stderr, "pair_runner: %s: %s\n", what, strerror(errno));
    exit(2);
}

static void sync_parent_of(const char *path) {
    char copy[4096];
    snprintf(copy, sizeof copy, "%s", path);
    int fd = open(dirname(copy), O_RDONLY | O_DIRECTORY);
    if (fd < 0 || fsync(fd) != 0)
        die(path);
    close(fd);
}

static char *read_all(const char *path, size_t *length) {
    int fd = open(path, O_RDONLY);
    struct stat record;
    if (fd < 0 || fstat(fd, &record) != 0)
        return NULL;
    char *bytes = malloc((size_t)record.st_size + 1);
    ssize_t got = bytes ? read(fd, bytes, (size_t)record.st_size + 1) : -1;
    close(fd);
    if (got != record.st_size) {
        free(bytes);
        return NULL;
    }
    *length = (size_t)got;
    return bytes;
}

static void reset_unlink(const char *path) {
    if (unlink(path) == 0)
        sync_parent_of(path);
    else if (errno != ENOENT)
        die(path);
}

static void reset_put(const char *source, const char *path, mode_t mode) {
    size_t wanted_length, current_length;
    char *wanted = read_all(source, &wanted_length);
    if (!wanted)
        die(source);
    struct stat record;
    char *current = lstat(path, &record) == 0 && S_ISREG(record.st_mode) && record.st_uid == 0 &&
                            record.st_gid == 0 && (record.st_mode & 07777) == mode
                        ? read_all(path, &current_length)
                        : NULL;
    int same = current && current_length == wanted_length && memcmp(current, wanted, wanted_length) == 0;
    free(current);
    if (!same) {
        char temporary[4096];
        snprintf(temporary, sizeof temporary, "%s.bench-reset", path);
        int fd = open(temporary, O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0 || fchown(fd, 0, 0) != 0 || fchmod(fd, mode) != 0 ||
            write(fd, wanted, wanted_length) != (ssize_t)wanted_length || fsync(fd) != 0 || close(fd) != 0 ||
            rename(temporary, path) != 0)
            die(path);
        sync_parent_of(path);
    }
    free(wanted);
}

static void reset_sweep(const char *directory, const char *prefix) {
    DIR *listing = opendir(directory);
    if (!listing)
        die(directory);
    int removed = 0;
    struct dirent *entry;
    while ((entry = readdir(listing)) != NULL) {
        if (strncmp(entry->d_name, prefix, strlen(prefix)) != 0)
            continue;
        if (unlinkat(dirfd(listing), entry->d_name, 0) != 0)
            die(entry->d_name);
        removed = 1;
    }
    if (removed && fsync(dirfd(listing)) != 0)
        die(directory);
    closedir(listing);
}

static void apply_reset(const char *actions) {
    char copy[8192];
    snprintf(copy, sizeof copy, "%s", actions);
    char *rest = copy;
    for (char *action; (action = strsep(&rest, ";")) != NULL;) {
        if (*action == '\0')
            continue;
        char *kind = strsep(&action, ":");
        char *first = strsep(&action, ":");
        char *second = strsep(&action, ":");
        char *third = strsep(&action, ":");
        if (strcmp(kind, "unlink") == 0 && first)
            reset_unlink(first);
        else if (strcmp(kind, "put") == 0 && first && second && third)
            reset_put(first, second, (mode_t)strtol(third, NULL, 8));
        else if (strcmp(kind, "sweep") == 0 && first && second)
            reset_sweep(first, second);
        else {
            fprintf(stderr, "pair_runner: bad reset action in %s\n", actions);
            exit(2);
        }
    }
}

static uint64_t now_ns(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (uint64_t)now.tv_sec * 1000000000u + (uint64_t)now.tv_nsec;
}

struct run {
    uint64_t ns;
    long maxrss_kb;
    int status;
};

/* Runs argv silently: its output is not what is measured. */
static struct run timed_run(char **argv) {
    struct run result = {0, 0, -1};
    uint64_t start = now_ns();
    pid_t child = fork();
    if (child < 0)
        die("fork");
    if (child == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        execv(argv[0], argv);
        _exit(127);
    }
    int status;
    struct rusage usage;
    if (wait4(child, &status, 0, &usage) != child)
        die("wait4");
    result.ns = now_ns() - start;
    result.maxrss_kb = usage.ru_maxrss;
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

static struct run checked_run(const char *reset, char **argv, int expected) {
    apply_reset(reset);
    struct run result = timed_run(argv);
    if (result.status != expected) {
        fprintf(stderr, "pair_runner: %s exited with %d, expected %d\n", argv[0], result.status, expected);
        exit(3);
    }
    return result;
}

static int run_pairs(int pairs, int expected, const char *reset, char **a, char **b) {
    for (int i = -warm_up_pairs; i < pairs; i++) {
        struct run first, second;
        if (i % 2 == 0) {
            first = checked_run(reset, a, expected);
            second = checked_run(reset, b, expected);
        } else {
            second = checked_run(reset, b, expected);
            first = checked_run(reset, a, expected);
        }
        if (i >= 0)
            printf("%llu %llu %ld %ld\n", (unsigned long long)first.ns, (unsigned long long)second.ns,
                   first.maxrss_kb, second.maxrss_kb);
    }
    return 0;
}

static int run_once(const char *reset, char **argv) {
    apply_reset(reset);
    pid_t child = fork();
    if (child < 0)
        die("fork");
    if (child == 0) {
        execv(argv[0], argv);
        _exit(127);
    }
    int status;
    if (waitpid(child, &status, 0) != child)
        die("waitpid");
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

static char **split_at_separator(char **argv) {
    for (; *argv; argv++)
        if (strcmp(*argv, "--") == 0) {
            *argv = NULL;
            return argv + 1;
        }
    return NULL;
}

int main(int argc, char **argv) {
    if (argc >= 5 && strcmp(argv[1], "once") == 0 && strcmp(argv[3], "--") == 0)
        return run_once(argv[2], argv + 4);
    if (argc >= 9 && strcmp(argv[1], "pairs") == 0 && strcmp(argv[5], "--") == 0) {
        char **a = argv + 6;
        char **b = split_at_separator(a);
        if (b && *a && *b)
            return run_pairs(atoi(argv[2]), atoi(argv[3]), argv[4], a, b);
    }
    fprintf(stderr, "usage: pair_runner pairs N STATUS RESET -- A... -- B...\n"
                    "       pair_runner once RESET -- COMMAND...\n");
    return 2;
}
