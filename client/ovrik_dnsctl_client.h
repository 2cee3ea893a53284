/*
 * Driving ovrik-dnsctl from the VPN's privileged helper: one run of the tool,
 * and the connect, disconnect and recover procedures built on such runs.
 *
 * A C interface for C, C++, Objective-C and Swift (module OvrikDNSCtlClient):
 * plain records and functions, no global state, nothing thrown. Every
 * function may be called from any thread, as long as the records passed to
 * it are not shared with another call running at the same time. The
 * procedures take turns through a machine-wide lock, whoever starts them.
 */
#ifndef OVRIK_DNSCTL_CLIENT_H
#define OVRIK_DNSCTL_CLIENT_H

#include <stddef.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Bytes kept of each of a run's standard output and standard error (the
 * terminating zero included); whatever a run writes beyond is read and
 * dropped, so a chatty child can neither block nor grow the caller. */
#define OVRIK_RUN_TEXT_CAPACITY 4096
#define OVRIK_SESSION_EXPLANATION_CAPACITY 1024
/* The longest deadline a run may be given: one day, in milliseconds. */
#define OVRIK_RUN_DEADLINE_MAX_MS 86400000L
/* How long a run killed at its deadline is given to end. */
#define OVRIK_RUN_KILL_WAIT_MS 1000

typedef enum ovrik_run_kind {
    OVRIK_RUN_EXITED = 0,      /* status holds the exit status */
    OVRIK_RUN_SIGNALLED = 1,   /* status holds the terminating signal */
    OVRIK_RUN_TIMED_OUT = 2,   /* outlived the deadline; killed and reaped */
    OVRIK_RUN_NOT_STARTED = 3, /* start_error holds the errno value */
    /* It ran, and its output is kept, but its exit status was taken by
     * someone else (see ovrik_run_command): how it ended is not known. */
    OVRIK_RUN_STATUS_LOST = 4,
    /* It outlived the deadline and was sent SIGKILL, but had not ended
     * OVRIK_RUN_KILL_WAIT_MS later (asleep in the kernel, on a frozen or
     * hung file system, say). Never a success: it may still finish a write
     * when it wakes. pid names it, for the caller to reap (see
     * ovrik_run_command). */
    OVRIK_RUN_UNREAPED = 5,
} ovrik_run_kind;

typedef struct ovrik_run_result {
    ovrik_run_kind kind;
    int status;
    int start_error;
    /* OVRIK_RUN_UNREAPED: the process id of the run, still a child of the
     * caller that no one has reaped; 0 for every other kind. */
    pid_t pid;
    /* The first line of each stream, without its newline, zero-terminated;
     * the length counts the bytes before the zero (a line may hold zero
     * bytes of its own). At most OVRIK_RUN_TEXT_CAPACITY - 1 bytes. */
    size_t stdout_length;
    size_t stderr_length;
    char stdout_line[OVRIK_RUN_TEXT_CAPACITY];
    char stderr_line[OVRIK_RUN_TEXT_CAPACITY];
} ovrik_run_result;

/*
 * Runs the program at PATH (absolute) with ARGV (argv[0] included,
 * terminated by NULL), with posix_spawn and never a shell: an empty
 * environment, standard input on /dev/null, standard output and error each
 * on a pipe, no other descriptor open, default signal dispositions and an
 * empty signal mask. With DEADLINE_MS above 0, a run still going after that
 * many milliseconds is killed (SIGKILL) and reaped, and reported as timed
 * out; 0 or less means no deadline. Fills *RESULT in every case.
 *
 * A killed run that has not ended OVRIK_RUN_KILL_WAIT_MS after the SIGKILL
 * (the kill takes effect only when it leaves the kernel, and a process
 * asleep there uninterruptibly may not for a long time) is not waited for:
 * it is reported OVRIK_RUN_UNREAPED with its pid in result->pid. It is
 * still the caller's child, and the caller reaps it: waitpid(pid, &status,
 * WNOHANG) from time to time, or waitpid(pid, &status, 0) in a thread of
 * its own; until then, once it ends, it stays a zombie. A process that
 * exits soon after, as ovrik-dnsctl-session does, leaves it to init
 * (launchd), which reaps it. Until it ends it may hold the tool's lock or
 * finish a write, so later runs may find the lock busy.
 *
 * The program inherits the caller's resource limits (setrlimit). A file
 * size limit below a backup's size makes every snapshot fail ("File too
 * large"), and a low limit on descriptors, address space or data makes
 * any command fail. A helper must not lower them for the tool;
 * ovrik-dnsctl-session raises its soft limits to the hard limits as it
 * starts.
 * Returns 0 when the program ran (whatever its result); -1 when it could
 * not be started, with errno and result->start_error set (EINVAL for a
 * relative path, a missing argument, or a deadline above
 * OVRIK_RUN_DEADLINE_MAX_MS).
 *
 * The run's status is collected with waitpid on its pid, so the calling
 * process must not ignore SIGCHLD, set SA_NOCLDWAIT, or reap children it
 * did not start (waitpid(-1, ...) in a SIGCHLD handler, say). If it does,
 * the status is lost: the run is reported OVRIK_RUN_STATUS_LOST with its
 * output, and a run past its deadline whose status was lost is not killed,
 * since its pid may by then name another process.
 */
int ovrik_run_command(const char *path, const char *const argv[], long deadline_ms, ovrik_run_result *result);

typedef enum ovrik_session_outcome {
    /* connect: the target is in force under this transaction; disconnect,
     * recover: no transaction is open and no target a session recorded is
     * in force: the original was put back and verified, or there was
     * nothing to do. forget-target: the record is gone. */
    OVRIK_SESSION_REACHED = 0,
    /* Not reached for now: the store, the disk or a run kept failing within
     * the retry bound, the procedure lock was held by another procedure
     * for the whole wait, or the procedure's overall deadline passed. The
     * transaction is left open and safe; run again. */
    OVRIK_SESSION_UNAVAILABLE = 69,
    /* A newer configuration (someone else's) is in force; it was left alone
     * and the transaction is closed (its backup quarantined). */
    OVRIK_SESSION_SUPERSEDED = 75,
    /* An administrator must look: a backup the tool did not write, a
     * damaged backup moved aside with no way to tell whether the original
     * is in force, a recorded VPN target still in force with no backup
     * left, a damaged target record, a program that someone other than
     * root could replace, or a status that no retry can mend. */
    OVRIK_SESSION_NEEDS_ADMINISTRATOR = 78,
} ovrik_session_outcome;

typedef enum ovrik_session_procedure {
    OVRIK_SESSION_CONNECT = 0,
    OVRIK_SESSION_DISCONNECT = 1,
    OVRIK_SESSION_RECOVER = 2,
    OVRIK_SESSION_FORGET_TARGET = 3,
} ovrik_session_procedure;

/* What a run of a procedure ran. */
typedef enum ovrik_session_command {
    OVRIK_COMMAND_SNAPSHOT = 0,
    OVRIK_COMMAND_APPLY = 1,
    OVRIK_COMMAND_TARGET_MATCHES = 2,
    OVRIK_COMMAND_RESTORE = 3,
    OVRIK_COMMAND_DISCARD_BACKUP = 4,
    OVRIK_COMMAND_QUARANTINE_BACKUP = 5,
    OVRIK_COMMAND_INSPECT = 6, /* ovrik-dnsctl-status --json */
} ovrik_session_command;

/* One run, as handed to the log callback; every pointer is borrowed for the
 * length of the call only. */
typedef struct ovrik_session_run {
    unsigned number; /* from 1, across the whole procedure */
    ovrik_session_command command;
    /* The arguments as run, without the program's path: "restore", or
     * "ovrik-dnsctl-status", "--json" for the inspector. */
    const char *const *arguments;
    size_t argument_count;
    const ovrik_run_result *result;
    /* For a quarantine-backup run that printed no path (it failed after
     * moving the backup, say), the quarantined file that appeared in the
     * state directory during the run; NULL otherwise. Zero-terminated. */
    const char *found_quarantined_path;
} ovrik_session_run;

typedef void (*ovrik_sleep_function)(void *context, unsigned milliseconds);
typedef int (*ovrik_run_function)(void *context, const char *path, const char *const argv[], long deadline_ms,
                                  ovrik_run_result *result);
typedef void (*ovrik_log_function)(void *context, const ovrik_session_run *run);

typedef struct ovrik_session_config {
    const char *tool_path;        /* absolute path of ovrik-dnsctl */
    const char *status_tool_path; /* absolute path of ovrik-dnsctl-status */
    /* Runs of one step that a passing failure may take, the first included
     * (1 to 1000); the delay before the Nth retry is the initial delay
     * doubled N - 1 times, at most the maximum (each up to 3600000). */
    unsigned attempts;
    unsigned initial_delay_ms;
    unsigned maximum_delay_ms;
    long deadline_ms; /* per run; 0 for none, at most OVRIK_RUN_DEADLINE_MAX_MS */
    /* How long a procedure waits for the procedure lock, which another
     * procedure (this process's or any other's: the boot job's, a script's)
     * holds from its first run to its outcome; 0 to 86400000 ms. A
     * procedure that does not get it ends UNAVAILABLE having run nothing. */
    long lock_wait_ms;
    /* The bound of one whole procedure, lock wait, runs and pauses
     * included; 0 for none, at most 86400000 ms. Once it has passed, the
     * procedure ends UNAVAILABLE after the run in progress. */
    long procedure_deadline_ms;
    /* The state directory that holds the procedure lock and the target
     * record; NULL for the tool's own (the normal case). Another must be
     * an absolute path to a root-owned directory open to no one else (which
     * is checked on its descriptor), in directories that only root can
     * change (which is the caller's to ensure). */
    const char *state_directory;
    /* Injectable for tests and for helpers with their own run loop; NULL
     * selects the real thing (nanosleep, ovrik_run_command, no log). A
     * runner behaves like ovrik_run_command: 0 with *result filled, or -1
     * when the program could not start; a result it leaves unfilled counts
     * as a run that did not start, never as success. */
    ovrik_sleep_function sleep;
    void *sleep_context;
    ovrik_run_function run;
    void *run_context;
    ovrik_log_function log;
    void *log_context;
} ovrik_session_config;

typedef struct ovrik_session_result {
    ovrik_session_outcome outcome;
    unsigned runs;
    /* Where a backup was moved aside (the path quarantine-backup printed),
     * or quarantined_length 0. */
    size_t quarantined_length;
    char quarantined_path[OVRIK_RUN_TEXT_CAPACITY];
    char explanation[OVRIK_SESSION_EXPLANATION_CAPACITY];
} ovrik_session_result;

/* Fills *CONFIG with the defaults: no paths, 8 attempts, delays from 1 s
 * doubling up to 32 s, a 120 s deadline per run, a 600 s wait for the
 * procedure lock (more than a recover's whole back-off: its pauses add up
 * to at most 95 s per step), a 900 s bound on the whole procedure, the
 * tool's state directory, the real sleep and runner, no log. */
void ovrik_session_config_init(ovrik_session_config *config);

/*
 * The procedures. Each takes the procedure lock first and holds it to its
 * outcome, so that procedures take turns whoever starts them: the helper's
 * connect never runs inside the boot job's recover. Before each run of the
 * tool or the inspector (with the library's own runner), the program and
 * every directory above it must be owned by root and writable by no one
 * else; otherwise the procedure ends NEEDS_ADMINISTRATOR with nothing run.
 * Connect records the target it is about to put in force (the target
 * record, beside the lock) and every procedure reads that record first:
 * with no backup left to restore, a recorded target still in force makes
 * every procedure end NEEDS_ADMINISTRATOR until it is gone or the record
 * is cleared (ovrik_session_forget_target). A run killed at its deadline
 * that has not yet ended (OVRIK_RUN_UNREAPED) is reaped by the procedure as
 * soon as it ends; one still going at the outcome is named in the
 * explanation by its pid, for the caller to reap.
 *
 * Each fills *RESULT and returns 0 once the procedure ran to
 * an outcome; -1 with errno EINVAL, having run nothing, when the
 * configuration or an argument is unusable (a path not absolute, attempts or
 * delays out of range, a missing service or address). DNS2 may be NULL.
 * connect: snapshot and apply, recovering an earlier transaction once and
 * rolling back when it gives up. disconnect, recover: restore and
 * discard-backup, quarantining only a superseded transaction's backup or one
 * confirmed malformed.
 */
int ovrik_session_connect(const ovrik_session_config *config, const char *service, const char *dns1,
                          const char *dns2, ovrik_session_result *result);
int ovrik_session_disconnect(const ovrik_session_config *config, ovrik_session_result *result);
int ovrik_session_recover(const ovrik_session_config *config, ovrik_session_result *result);
/* The administrator's clearing of the target record, once the service's DNS
 * has been put right by hand: under the procedure lock, removes the record.
 * REACHED when it is gone (or was not there); UNAVAILABLE when the lock was
 * not had or the removal failed for now; NEEDS_ADMINISTRATOR when the state
 * directory is unsafe. Runs no program. Returns as the procedures do. */
int ovrik_session_forget_target(const ovrik_session_config *config, ovrik_session_result *result);

/* "reached", "superseded", "unavailable", "needs-administrator"; "connect",
 * "disconnect", "recover", "forget-target". Static strings; NULL for a
 * value not listed. */
const char *ovrik_session_outcome_name(ovrik_session_outcome outcome);
const char *ovrik_session_procedure_name(ovrik_session_procedure procedure);

#ifdef __cplusplus
}
#endif

#endif
