// The sentence that goes with an outcome: what happened, in the terms a
// helper's log and a support engineer need, naming the run that decided it.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "cli/paths.h"
#include "client/session.h"
#include "client/status_reading.h"

namespace ovrik_client {

namespace {

// Turns the state a session holds when a procedure ends into one sentence in the result's
// explanation. Two entry points do this: one for a passed deadline, the other for an outcome
// reached at a step. Both first reduce the last run to a short phrase, which many of the sentences
// quote as evidence. The outcome path tries the cases about the session's own record and program
// checks first, then sub-procedures, and only then words the sentence by outcome. The session's
// last run, record and local findings must therefore be up to date before either is called. The
// text is all that is written: no outcome or decision changes here.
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
    // Reached only for a value outside the enumeration. With no default label, a compiler that
    // warns about unhandled enumerators can point out a command added without a name here.
    return "?";
}

// "restore: exit 69: ovrik-dnsctl: could not read macOS DNS state", or the
// run's signal, timeout or start failure.
void describe_last_run(const last_run &last, char *text, size_t size) {
    const char *name = command_name(last.command);
    // Tested before anything else, because a procedure can end before it has run a program, and
    // the remaining fields then describe nothing.
    if (!last.made) {
        snprintf(text, size, "no run");
    } else if (last.command == OVRIK_COMMAND_INSPECT && last.kind != OVRIK_RUN_NOT_STARTED &&
               last.verdict != STATUS_FAILED) {
        // An inspector run is told by its verdict, not its exit status. One that did not start, or
        // whose verdict is STATUS_FAILED, has no reading to show, so it falls through to the
        // branches that say how the run itself ended.
        snprintf(text, size, "%s: %s", name, inspector_verdict_name(last.verdict));
    } else if (last.kind == OVRIK_RUN_SIGNALLED) {
        // For this kind the status field holds a signal number; the last branch prints the same
        // field as an exit status, so the kind must be tested first.
        snprintf(text, size, "%s: killed by signal %d", name, last.status);
    } else if (last.kind == OVRIK_RUN_TIMED_OUT) {
        snprintf(text, size, "%s: timed out", name);
    } else if (last.kind == OVRIK_RUN_UNREAPED) {
        snprintf(text, size, "%s: timed out, and had not ended %d ms after it was killed", name,
                 OVRIK_RUN_KILL_WAIT_MS);
    } else if (last.kind == OVRIK_RUN_STATUS_LOST) {
        snprintf(text, size, "%s: ran, but its exit status was lost", name);
    } else if (last.kind == OVRIK_RUN_NOT_STARTED) {
        snprintf(text, size, "%s: could not start: %s", name, strerror(last.start_error));
    } else {
        // The colon appears only when there is an error line: status 69 with an empty line gives
        // "restore: exit 69" and no dangling separator.
        snprintf(text, size, "%s: exit %d%s%s", name, last.status, last.stderr_line[0] != '\0' ? ": " : "",
                 last.stderr_line);
    }
}

// Formats into a local buffer before touching the result, because an argument may be the result's
// present explanation, as it is when a sub-procedure's text is wrapped. Printing straight into the
// result would read and overwrite the same bytes. Text over 1023 characters is cut and still
// zero-terminated. The format attribute lets the compiler check the arguments of each call.
__attribute__((format(printf, 2, 3))) void set_explanation(ovrik_session_result *result, const char *format, ...) {
    char text[OVRIK_SESSION_EXPLANATION_CAPACITY];
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    memcpy(result->explanation, text, sizeof text);
}

const char *record_directory(const session *state) {
    return state->config->state_directory != nullptr ? state->config->state_directory : STATE_DIRECTORY_PATH;
}

// The servers a record names, "1.1.1.1 9.9.9.9 on service UUID".
void describe_record(const target_record &record, char *text, size_t size) {
    snprintf(text, size, "%s%s%s on service %s", record.dns1, record.dns2[0] != '\0' ? " " : "", record.dns2,
             record.service);
}

// The explanations of the steps that concern the session's own files and
// checks; false when STEP and STATUS are not one of them.
bool explain_record_step(session *state, step_id step, int status, int outcome, const char *run) {
    ovrik_session_result *result = state->result;
    step_runs runs = runs_of(step);
    char servers[160];
    describe_record(state->record, servers, sizeof servers);
    // Both conditions are needed: a program that could not be started for another reason leaves
    // this function unexplained here and gets the broken-installation sentence from
    // explain_outcome.
    if (status == STATUS_NOT_STARTABLE && state->local.untrusted) {
        set_explanation(result, "%s, so a root program must not run it; nothing further was run", state->local.reason);
    } else if (runs == step_runs::LOOK && status == STATUS_RECORD_DAMAGED) {
        set_explanation(result, "the session's target record (%s/%s) is damaged, so which VPN servers may be in "
                                "force is not known; check the service's DNS, then clear the record with "
                                "ovrik-dnsctl-session forget-target",
                        record_directory(state), TARGET_RECORD_NAME);
    } else if (runs == step_runs::LOOK && status == STATUS_EXHAUSTED) {
        // The cause is an errno value kept by the session, not the last run, since a look at the
        // record starts no program.
        set_explanation(result, "the session's target record could not be read (%s); nothing further was run; run "
                                "again later",
                        strerror(state->local.error));
    } else if (runs == step_runs::LOOK && status == STATUS_RECORD_OPEN) {
        set_explanation(result, "a backup appeared after the malformed one was moved aside, which no procedure "
                                "made; it was left alone; run again later");
    } else if (runs == step_runs::RECORDED_MATCHES && status == 0) {
        // Status 0 means the recorded servers matched. That is bad news here, so the sentence
        // names them from the record and gives the two ways out.
        set_explanation(result, "the DNS servers that an earlier session put in force (%s, from its target record) "
                                "are still in force, and no backup of the original is left: the original DNS "
                                "configuration is not known. Put the service's DNS right by hand, then run again; "
                                "or clear the record with ovrik-dnsctl-session forget-target",
                        servers);
    } else if (runs == step_runs::RECORDED_MATCHES && status == STATUS_EXHAUSTED) {
        // The same exhausted check can end in different outcomes, so the outcome picks the closing
        // words: "run again later" is offered only for STATUS_UNAVAILABLE.
        set_explanation(result, "whether the DNS servers that an earlier session put in force (%s) are still in "
                                "force could not be checked (last: %s); %s",
                        servers, run,
                        outcome == STATUS_UNAVAILABLE ? "nothing was changed; run again later" : "connect stopped");
    } else if (status == STATUS_UNRECORDABLE) {
        set_explanation(result, "the original DNS configuration cannot be recorded (%s): it does not fit the "
                                "backup, or cannot be written as one; nothing was changed, and no retry can help "
                                "while the service's DNS stays as it is",
                        run);
    } else {
        // Nothing has been written to the result at this point, so the caller can go on to choose
        // a general sentence.
        return false;
    }
    return true;
}

} // namespace

void explain_deadline(session *state, step_id step) {
    // A run's error line can hold up to 4095 bytes. Cutting the phrase to 699 characters leaves
    // 324 of the explanation's 1023 for the wording around it, so a long error does not push out
    // the advice at the end.
    char run[700];
    describe_last_run(state->last, run, sizeof run);
    set_explanation(state->result, "the procedure's overall deadline of %ld ms passed at step %s (last: %s); "
                                   "nothing further was run, and the transaction is left as the next procedure "
                                   "can take it up; run again later",
                    state->config->procedure_deadline_ms, step_name(step), run);
}

// Each path through here sets the explanation exactly once. The order of the tests matters: the
// specific cases come before the general wording by outcome.
void explain_outcome(session *state, procedure_id procedure, step_id step, int status, int outcome) {
    ovrik_session_result *result = state->result;
    char run[700];
    describe_last_run(state->last, run, sizeof run);
    bool has_quarantine = result->quarantined_length > 0;

    // Must come before the switch: an exhausted look at the record would otherwise match the
    // general exhausted case and be told as a transaction left open.
    if (explain_record_step(state, step, status, outcome, run))
        return;
    // For a step that ran a sub-procedure, the result already holds that procedure's explanation.
    // Except after a roll-back that reached its goal, it is kept as the second half of the new
    // sentence, so the underlying cause is not lost.
    if (runs_of(step) == step_runs::RECOVER) {
        // Recover reaching its goal says no transaction is left open; the
        // original is verified only where there was a backup to restore.
        if (step == step_id::ROLLBACK && status == STATUS_REACHED)
            set_explanation(result, "connect was abandoned and rolled back: no DNS transaction is left open; run "
                                    "again later");
        else
            set_explanation(result, "%s: %s",
                            step == step_id::ROLLBACK ? "connect was abandoned, and its roll-back ended so"
                                                      : "an earlier DNS transaction could not be finished",
                            result->explanation);
        return;
    }
    switch (outcome) {
    case STATUS_REACHED:
        // Reaching the goal means opposite things: connect has put its target in force, while
        // disconnect and recover have left no transaction open.
        if (procedure == procedure_id::CONNECT)
            set_explanation(result, "the target DNS configuration is in force under this transaction");
        else
            set_explanation(result, "no DNS transaction is open and the original DNS configuration is in force, or "
                                    "there was nothing to do");
        return;
    case STATUS_SUPERSEDED:
        // At these two steps the transaction that lost its place was never this connection's own,
        // so the sentence speaks of nothing changed rather than of a backup moved aside.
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
        // Every outcome without a case of its own lands here. The tests run from the specific to
        // the general: a successful quarantine still needs an administrator, because moving the
        // backup does not show which DNS is in force. For the target check, status 0 means the
        // target is in force, and any other status that gets this far is told as a check that
        // could not be made. The last branch quotes the run itself, for example "apply: exit 64,
        // which no retry can mend".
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
