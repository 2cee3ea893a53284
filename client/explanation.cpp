// The sentence that goes with an outcome: what happened, in the terms a
// helper's log and a support engineer need, naming the run that decided it.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "client/status_reading.h"
#include "client/session.h"

namespace ovrik_client {

namespace {

const char *command_name(ovrik_session_command command) {
    switch (command) {
    case OVRIK_COMMAND_SNAPSHOT: return "snapshot";
    case OVRIK_COMMAND_APPLY: return "apply";
    case OVRIK_COMMAND_TARGET_MATCHES: return "target-matches";
    case OVRIK_COMMAND_RESTORE: return "restore";
    case OVRIK_COMMAND_DISCARD_BACKUP: return "discard-backup";
    case OVRIK_COMMAND_QUARANTINE_BACKUP: return "quarantine-backup";
    case OVRIK_COMMAND_INSPECT: return "ovrik-dnsctl-status";
    }
    return "?";
}

// "restore: exit 69: ovrik-dnsctl: could not read macOS DNS state", or the
// run's signal, timeout or start failure.
void describe_last_run(const last_run &last, char *text, size_t size) {
    const char *name = command_name(last.command);
    if (!last.made) {
        snprintf(text, size, "no run");
    } else if (last.command == OVRIK_COMMAND_INSPECT && last.verdict != STATUS_FAILED) {
        snprintf(text, size, "%s: %s", name, inspector_verdict_name(last.verdict));
    } else if (last.kind == OVRIK_RUN_SIGNALLED) {
        snprintf(text, size, "%s: killed by signal %d", name, last.status);
    } else if (last.kind == OVRIK_RUN_TIMED_OUT) {
        snprintf(text, size, "%s: timed out", name);
    } else if (last.kind == OVRIK_RUN_STATUS_LOST) {
        snprintf(text, size, "%s: ran, but its exit status was lost", name);
    } else if (last.kind == OVRIK_RUN_NOT_STARTED) {
        snprintf(text, size, "%s: could not start: %s", name, strerror(last.start_error));
    } else {
        snprintf(text, size, "%s: exit %d%s%s", name, last.status, last.stderr_line[0] != '\0' ? ": " : "",
                 last.stderr_line);
    }
}

__attribute__((format(printf, 2, 3))) void set_explanation(ovrik_session_result *result, const char *format, ...) {
    char text[OVRIK_SESSION_EXPLANATION_CAPACITY];
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    memcpy(result->explanation, text, sizeof text);
}

} // namespace

void explain_outcome(session *state, procedure_id procedure, step_id step, int status, int outcome) {
    ovrik_session_result *result = state->result;
    char run[700];
    describe_last_run(state->last, run, sizeof run);
    bool has_quarantine = result->quarantined_length > 0;

    if (runs_of(step) == step_runs::RECOVER) {
        if (step == step_id::ROLLBACK && status == STATUS_REACHED)
            set_explanation(result, "connect was abandoned and rolled back: the original DNS configuration is in "
                                    "force and no transaction is open; run again later");
        else
            set_explanation(result, "%s: %s",
                            step == step_id::ROLLBACK ? "connect was abandoned, and its roll-back ended so"
                                                      : "an earlier DNS transaction could not be finished",
                            result->explanation);
        return;
    }
    switch (outcome) {
    case STATUS_REACHED:
        if (procedure == procedure_id::CONNECT)
            set_explanation(result, "the target DNS configuration is in force under this transaction");
        else
            set_explanation(result, "no DNS transaction is open and the original DNS configuration is in force, or "
                                    "there was nothing to do");
        return;
    case STATUS_SUPERSEDED:
        if (step == step_id::SNAPSHOT_AGAIN || step == step_id::SNAPSHOT_AGAIN_REPEAT)
            set_explanation(result, "another DNS transaction or a newer configuration took its place while the "
                                    "earlier one was being finished; nothing was changed (%s)",
                            run);
        else
            set_explanation(result, "a newer DNS configuration is in force and was left alone; the transaction is "
                                    "closed%s",
                            has_quarantine ? " and its backup moved aside"
                                           : "; no backup was left to move; an earlier run may have moved it (see "
                                             "dns-original.quarantine.*)");
        return;
    case STATUS_UNAVAILABLE:
        // A snapshot that never succeeded opened nothing that could be
        // "left open": there may be no backup at all.
        if (status == STATUS_EXHAUSTED && runs_of(step) == step_runs::SNAPSHOT)
            set_explanation(result, "the attempts ran out before a snapshot succeeded (last: %s), so this "
                                    "connection's target was not applied; run again later",
                            run);
        else if (status == STATUS_EXHAUSTED)
            set_explanation(result, "the attempts ran out (last: %s); the transaction is left open and safe; run "
                                    "again later",
                            run);
        else if (runs_of(step) == step_runs::INSPECT)
            set_explanation(result, "the tool could not read the backup twice, but the inspector did not find it "
                                    "malformed (%s), so it was left in place; run again later",
                            run);
        else
            set_explanation(result, "the backup could not be read (%s); it was left in place; run again later", run);
        return;
    default:
        if (status == STATUS_NOT_STARTABLE)
            set_explanation(result, "%s: the installation is broken, which no retry can mend; nothing further "
                                    "was run",
                            run);
        else if (status == STATUS_STATE_E_UNSAFE)
            set_explanation(result, "the backup is not a root-owned 0600 regular file, so the tool did not write "
                                    "it; it was left in place for an administrator");
        else if (runs_of(step) == step_runs::QUARANTINE && status == 0)
            set_explanation(result, "the backup was malformed and was moved aside; whether the original DNS "
                                    "configuration is in force is not known: check the service's DNS");
        else if (step == step_id::TARGET_MATCHES && status == 0)
            set_explanation(result, "the malformed backup was moved aside while this connection's target is in "
                                    "force, so the original DNS configuration has no usable record; connect "
                                    "stopped");
        else if (step == step_id::TARGET_MATCHES)
            set_explanation(result, "the malformed backup was moved aside, and whether this connection's target is "
                                    "in force could not be checked (%s); connect stopped",
                            run);
        else
            set_explanation(result, "%s, which no retry can mend", run);
        return;
    }
}

} // namespace ovrik_client
