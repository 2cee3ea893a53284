// The one loop that runs a procedure: run the current step, look its result
// up in the decision table, do what the row says. No decision is made here
// that the table does not state.
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>

#include <iterator>

#include "cli/paths.h"
#include "client/session.h"
#include "client/status_reading.h"
#include "client/trusted_path.h"

namespace ovrik_client {

namespace {

struct command_words {
    ovrik_session_command command;
    const char *word;
};

// What each kind of step runs: the tool's command word, or for the
// inspector its one option.
command_words words_of(step_runs runs) {
    switch (runs) {
    case step_runs::SNAPSHOT: return {OVRIK_COMMAND_SNAPSHOT, "snapshot"};
    case step_runs::APPLY: return {OVRIK_COMMAND_APPLY, "apply"};
    case step_runs::TARGET_MATCHES: return {OVRIK_COMMAND_TARGET_MATCHES, "target-matches"};
    case step_runs::RESTORE: return {OVRIK_COMMAND_RESTORE, "restore"};
    case step_runs::DISCARD: return {OVRIK_COMMAND_DISCARD_BACKUP, "discard-backup"};
    case step_runs::QUARANTINE: return {OVRIK_COMMAND_QUARANTINE_BACKUP, "quarantine-backup"};
    case step_runs::RECORDED_MATCHES: return {OVRIK_COMMAND_TARGET_MATCHES, "target-matches"};
    case step_runs::INSPECT:
    case step_runs::RECOVER:
    case step_runs::LOOK:
    case step_runs::RECORD: break;
    }
    return {OVRIK_COMMAND_INSPECT, "--json"};
}

bool takes_target(step_runs runs) {
    return runs == step_runs::SNAPSHOT || runs == step_runs::APPLY || runs == step_runs::TARGET_MATCHES;
}

bool ends_with(const char *text, size_t length, const char *suffix) {
    size_t suffix_length = strlen(suffix);
    return length >= suffix_length && memcmp(text + length - suffix_length, suffix, suffix_length) == 0;
}

// A snapshot's 74 that says the original cannot be recorded at all: too
// large for the backup, or not serialisable. The same dictionary gives the
// same answer, so no retry is worth making.
bool is_unrecordable(step_runs runs, const ovrik_run_result *run) {
    return runs == step_runs::SNAPSHOT && run->kind == OVRIK_RUN_EXITED && run->status == 74 &&
           (ends_with(run->stderr_line, run->stderr_length, ": File too large") ||
            ends_with(run->stderr_line, run->stderr_length, ": Invalid argument"));
}

void remember(session *state, ovrik_session_command command, const ovrik_run_result *run, int verdict) {
    last_run &last = state->last;
    last.made = true;
    last.command = command;
    last.kind = run->kind;
    last.status = run->status;
    last.start_error = run->start_error;
    last.verdict = verdict;
    size_t kept = run->stderr_length < sizeof last.stderr_line - 1 ? run->stderr_length : sizeof last.stderr_line - 1;
    memcpy(last.stderr_line, run->stderr_line, kept);
    last.stderr_line[kept] = '\0';
}

// A runner that the caller injected may leave the result half filled;
// nothing after this reads past the buffers or an unterminated line.
void settle_lengths(ovrik_run_result *run) {
    constexpr size_t most = OVRIK_RUN_TEXT_CAPACITY - 1;
    if (run->stdout_length > most)
        run->stdout_length = most;
    if (run->stderr_length > most)
        run->stderr_length = most;
    run->stdout_line[run->stdout_length] = '\0';
    run->stderr_line[run->stderr_length] = '\0';
}

// quarantine-backup prints where it moved the backup; that path is the one
// record of the old original, so the outcome carries it.
void keep_quarantined_path(session *state, const ovrik_run_result *run) {
    if (run->kind != OVRIK_RUN_EXITED || run->status != 0 || run->stdout_length == 0)
        return;
    ovrik_session_result *result = state->result;
    memcpy(result->quarantined_path, run->stdout_line, run->stdout_length + 1);
    result->quarantined_length = run->stdout_length;
}

// An exit status as the table keys on it. Only 0 to 255 can be one; any
// other number (an injected runner's mistake) is not allowed to pass for
// one of the table's own names, such as SIGNALLED, and is unknown.
int exit_status_of(const ovrik_run_result *run) {
    return run->status >= 0 && run->status <= 255 ? run->status : STATUS_UNKNOWN_EXIT;
}

// A run that could not start: for good when the program is missing or
// cannot be executed (no retry mends the installation), for now otherwise
// (EAGAIN, ENOMEM, EMFILE...), which is retried like a killed run.
int start_failure_of(const ovrik_run_result *run) {
    switch (run->start_error) {
    case ENOENT:
    case EACCES:
    case ENOEXEC:
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP: return STATUS_NOT_STARTABLE;
    default: return STATUS_SIGNALLED;
    }
}

// Room for the names of the quarantined backups already in the state
// directory, to tell which one a quarantine run made.
constexpr size_t QUARANTINE_LISTING_BYTES = 64 * 1024;

struct quarantine_watch {
    char *before = nullptr; // names, zero-separated; null when not listed
    int count = 0;
};

void start_watching(session *state, quarantine_watch *watch) {
    watch->before = static_cast<char *>(malloc(QUARANTINE_LISTING_BYTES));
    if (watch->before != nullptr)
        watch->count = list_quarantined_backups(state->directory, watch->before, QUARANTINE_LISTING_BYTES);
    if (watch->count < 0) {
        free(watch->before);
        watch->before = nullptr;
    }
}

bool was_listed(const quarantine_watch &watch, const char *name) {
    const char *at = watch.before;
    for (int i = 0; i < watch.count; i++, at += strlen(at) + 1)
        if (strcmp(at, name) == 0)
            return true;
    return false;
}

// A quarantine run that printed no path may still have moved the backup
// (its directory sync failed after the rename, say): the one record of an
// old original would then go unnamed. Finds the quarantined file that was
// not there before the run, and puts its path in FOUND (empty when none).
void find_new_quarantine(session *state, const quarantine_watch &watch, char *found, size_t size) {
    found[0] = '\0';
    if (watch.before == nullptr)
        return;
    char *after = static_cast<char *>(malloc(QUARANTINE_LISTING_BYTES));
    int count = after != nullptr ? list_quarantined_backups(state->directory, after, QUARANTINE_LISTING_BYTES) : -1;
    const char *at = after;
    for (int i = 0; i < count; i++, at += strlen(at) + 1)
        if (!was_listed(watch, at)) {
            const char *directory = state->config->state_directory != nullptr ? state->config->state_directory
                                                                               : STATE_DIRECTORY_PATH;
            snprintf(found, size, "%s/%s", directory, at);
            break;
        }
    free(after);
}

// True when PATH may be run by a root program; otherwise records why not.
bool may_run(session *state, const char *path) {
    if (!state->check_programs || only_root_can_replace(path, false, state->local.reason, sizeof state->local.reason))
        return true;
    state->local.untrusted = true;
    return false;
}

// Runs one tool command or the inspector and returns what the table keys
// on: the exit status, STATUS_SIGNALLED, or the inspector's verdict.
int run_command_step(session *state, step_runs runs) {
    const ovrik_session_config *config = state->config;
    command_words words = words_of(runs);
    bool inspect = runs == step_runs::INSPECT;
    const char *argv[7] = {};
    size_t count = 0;
    argv[count++] = inspect ? config->status_tool_path : config->tool_path;
    argv[count++] = words.word;
    if (takes_target(runs)) {
        argv[count++] = state->service;
        argv[count++] = state->dns1;
        if (state->dns2 != nullptr)
            argv[count++] = state->dns2;
    } else if (runs == step_runs::RECORDED_MATCHES) {
        argv[count++] = state->record.service;
        argv[count++] = state->record.dns1;
        if (state->record.dns2[0] != '\0')
            argv[count++] = state->record.dns2;
    }
    if (!may_run(state, argv[0]))
        return STATUS_NOT_STARTABLE;
    quarantine_watch watch;
    if (runs == step_runs::QUARANTINE)
        start_watching(state, &watch);
    // The log shows the arguments without the path, and the inspector by
    // its name.
    const char *const inspector_shown[] = {"ovrik-dnsctl-status", "--json", nullptr};
    ovrik_run_result run;
    // A run is a success only when the runner says so: one that fills
    // nothing, or says it could not start, counts as not started.
    memset(&run, 0, sizeof run);
    run.kind = OVRIK_RUN_NOT_STARTED;
    if (config->run(config->run_context, argv[0], argv, config->deadline_ms, &run) != 0)
        run.kind = OVRIK_RUN_NOT_STARTED;
    settle_lengths(&run);
    if (run.kind == OVRIK_RUN_UNREAPED && run.pid > 0 && state->unreaped_count < std::size(state->unreaped))
        state->unreaped[state->unreaped_count++] = run.pid;
    reap_leftovers(state);
    char found[OVRIK_RUN_TEXT_CAPACITY] = {};
    if (runs == step_runs::QUARANTINE) {
        if (run.stdout_length == 0 || run.kind != OVRIK_RUN_EXITED || run.status != 0)
            find_new_quarantine(state, watch, found, sizeof found);
        free(watch.before);
    }
    ovrik_session_run record{++state->result->runs, words.command, inspect ? inspector_shown : argv + 1,
                             inspect ? 2 : count - 1, &run, found[0] != '\0' ? found : nullptr};
    if (config->log != nullptr)
        config->log(config->log_context, &record);

    int status = run.kind == OVRIK_RUN_NOT_STARTED ? start_failure_of(&run)
                 : inspect                         ? read_inspector_verdict(&run)
                 : is_unrecordable(runs, &run)     ? STATUS_UNRECORDABLE
                 : run.kind == OVRIK_RUN_EXITED    ? exit_status_of(&run)
                                                   : STATUS_SIGNALLED;
    remember(state, words.command, &run, inspect ? status : 0);
    if (runs == step_runs::QUARANTINE) {
        keep_quarantined_path(state, &run);
        if (state->result->quarantined_length == 0 && found[0] != '\0') {
            size_t length = strlen(found);
            memcpy(state->result->quarantined_path, found, length + 1);
            state->result->quarantined_length = length;
        }
    }
    return status;
}

// The session's look before it runs anything: is there a target record,
// and is there a backup that still speaks for the transaction?
int look(session *state) {
    switch (read_target_record(state->directory, &state->record)) {
    case record_reading::absent: return STATUS_NO_RECORD;
    case record_reading::damaged: return STATUS_RECORD_DAMAGED;
    case record_reading::failed: state->local.error = errno; return STATUS_FAILED;
    case record_reading::valid: break;
    }
    bool backup = false;
    if (!look_for_backup(state->directory, &backup)) {
        state->local.error = errno;
        return STATUS_FAILED;
    }
    return backup ? STATUS_RECORD_OPEN : STATUS_RECORD_LEFT;
}

int record_target(session *state) {
    if (write_target_record(state->directory, state->service, state->dns1, state->dns2))
        return 0;
    state->local.error = errno;
    return STATUS_FAILED;
}

int run_step(session *state, step_id step) {
    step_runs runs = runs_of(step);
    switch (runs) {
    case step_runs::RECOVER: return run_procedure(state, procedure_id::RECOVER);
    case step_runs::LOOK: return look(state);
    case step_runs::RECORD: return record_target(state);
    default: return run_command_step(state, runs);
    }
}

// The record's end, bound to a step's result: a recorded target found not
// in force with no backup, a discarded backup (the original verified in
// force) and a quarantined superseded backup each end what the record was
// kept for. A removal that fails is left to the next LOOK, which finds the
// record with no backup and checks it again.
void settle_record(session *state, step_id step, int status) {
    step_runs runs = runs_of(step);
    bool ended = (runs == step_runs::RECORDED_MATCHES && status == 1) ||
                 (runs == step_runs::DISCARD && status == 0) || (step == step_id::QUARANTINE && status == 0);
    if (ended)
        remove_target_record(state->directory);
}

long long monotonic_ms() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Whether the procedure's overall bound has passed; remembered, so that
// every level of a nested procedure ends at once.
bool out_of_time(session *state) {
    if (!state->deadline_passed && state->deadline_at >= 0 && monotonic_ms() >= state->deadline_at)
        state->deadline_passed = true;
    return state->deadline_passed;
}

// A pause that would end past the procedure's bound is not taken.
bool pause_fits(session *state, unsigned milliseconds) {
    return state->deadline_at < 0 || monotonic_ms() + milliseconds < state->deadline_at;
}

// The pause before the RETRY_NUMBER-th retry (from 1): the initial delay
// doubled for each retry before it, never above the maximum.
unsigned back_off_ms(const ovrik_session_config *config, unsigned retry_number) {
    uint64_t delay = config->initial_delay_ms;
    for (unsigned i = 1; i < retry_number && delay < config->maximum_delay_ms; i++)
        delay *= 2;
    return static_cast<unsigned>(delay < config->maximum_delay_ms ? delay : config->maximum_delay_ms);
}

} // namespace

void reap_leftovers(session *state) {
    size_t kept = 0;
    for (size_t i = 0; i < state->unreaped_count; i++) {
        int ignored;
        pid_t done = waitpid(state->unreaped[i], &ignored, WNOHANG);
        if (done == 0 || (done < 0 && errno == EINTR))
            state->unreaped[kept++] = state->unreaped[i];
    }
    state->unreaped_count = kept;
}

int run_procedure(session *state, procedure_id procedure) {
    unsigned runs_of_step[STEP_COUNT] = {};
    step_id step = first_step(procedure);
    for (;;) {
        int status = run_step(state, step);
        settle_record(state, step, status);
        unsigned &runs = runs_of_step[static_cast<size_t>(step)];
        runs++;
        const decision_row *row = find_decision(procedure, step, status);
        // Past the procedure's bound, nothing more is run; every state
        // between two runs is one the next procedure can take up.
        if (row != nullptr && row->action != action_id::FINISH && out_of_time(state)) {
            explain_deadline(state, step);
            return STATUS_UNAVAILABLE;
        }
        if (row != nullptr && row->action == action_id::RETRY) {
            if (runs < state->config->attempts) {
                unsigned pause = back_off_ms(state->config, runs);
                if (!pause_fits(state, pause)) {
                    state->deadline_passed = true;
                    explain_deadline(state, step);
                    return STATUS_UNAVAILABLE;
                }
                state->config->sleep(state->config->sleep_context, pause);
                continue;
            }
            status = STATUS_EXHAUSTED;
            row = find_decision(procedure, step, status);
        }
        // The build proves a row for every status a step can give; this
        // only keeps a future mistake from running on.
        if (row == nullptr || row->action == action_id::RETRY) {
            explain_outcome(state, procedure, step, status, STATUS_NEEDS_ADMINISTRATOR);
            return STATUS_NEEDS_ADMINISTRATOR;
        }
        if (row->action == action_id::FINISH) {
            explain_outcome(state, procedure, step, status, row->target);
            return row->target;
        }
        step = static_cast<step_id>(row->target);
    }
}

} // namespace ovrik_client
