// The one loop that runs a procedure: run the current step, look its result
// up in the decision table, do what the row says. No decision is made here
// that the table does not state.
#include <errno.h>
#include <stdint.h>
#include <string.h>

#include "client/status_reading.h"
#include "client/session.h"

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
    case step_runs::INSPECT:
    case step_runs::RECOVER: break;
    }
    return {OVRIK_COMMAND_INSPECT, "--json"};
}

bool takes_target(step_runs runs) {
    return runs == step_runs::SNAPSHOT || runs == step_runs::APPLY || runs == step_runs::TARGET_MATCHES;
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
    case ELOOP: return STATUS_NOT_STARTABLE;
    default: return STATUS_SIGNALLED;
    }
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
    }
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
    ovrik_session_run record{++state->result->runs, words.command, inspect ? inspector_shown : argv + 1,
                             inspect ? 2 : count - 1, &run};
    if (config->log != nullptr)
        config->log(config->log_context, &record);

    int status = inspect                          ? read_inspector_verdict(&run)
                 : run.kind == OVRIK_RUN_EXITED   ? exit_status_of(&run)
                 : run.kind == OVRIK_RUN_NOT_STARTED ? start_failure_of(&run)
                                                  : STATUS_SIGNALLED;
    remember(state, words.command, &run, inspect ? status : 0);
    if (runs == step_runs::QUARANTINE)
        keep_quarantined_path(state, &run);
    return status;
}

int run_step(session *state, step_id step) {
    step_runs runs = runs_of(step);
    if (runs == step_runs::RECOVER)
        return run_procedure(state, procedure_id::RECOVER);
    return run_command_step(state, runs);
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

int run_procedure(session *state, procedure_id procedure) {
    unsigned runs_of_step[STEP_COUNT] = {};
    step_id step = first_step(procedure);
    for (;;) {
        int status = run_step(state, step);
        unsigned &runs = runs_of_step[static_cast<size_t>(step)];
        runs++;
        const decision_row *row = find_decision(procedure, step, status);
        if (row != nullptr && row->action == action_id::RETRY) {
            if (runs < state->config->attempts) {
                state->config->sleep(state->config->sleep_context, back_off_ms(state->config, runs));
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
