// One procedure's run: what it was asked, where it reports, and the last
// run it made, which the outcome's explanation names.
#pragma once

#include <sys/types.h>

#include "client/decision_table.h"
#include "client/ovrik_dnsctl_client.h"
#include "client/session_files.h"

namespace ovrik_client {

struct last_run {
    bool made = false;
    ovrik_session_command command = OVRIK_COMMAND_SNAPSHOT;
    ovrik_run_kind kind = OVRIK_RUN_EXITED;
    int status = 0;
    int start_error = 0;
    int verdict = 0; // for the inspector
    char stderr_line[512] = {};
};

// What a step that runs no program last did, for the explanation.
struct local_step {
    int error = 0;              // errno of a failed look or record write
    bool untrusted = false;     // a program was not run: someone else could replace it
    char reason[OVRIK_RUN_TEXT_CAPACITY] = {};
};

struct session {
    const ovrik_session_config *config = nullptr;
    // The state directory, where the procedure lock and the target record
    // are; the procedure holds the lock for as long as it runs.
    int directory = -1;
    // The record that the last LOOK found, for RECORDED_MATCHES.
    target_record record = {};
    // From the real clock; -1 for none. Once passed, the procedure ends at
    // its next step.
    long long deadline_at = -1;
    bool deadline_passed = false;
    // Programs are checked before each run only when the library runs them
    // itself; an injected runner decides what it runs.
    bool check_programs = false;
    local_step local;
    // Runs killed at their deadline that had not ended yet: still our
    // children, reaped as soon as they end, at each later run and at the
    // procedure's end.
    pid_t unreaped[8] = {};
    size_t unreaped_count = 0;
    // connect's arguments; dns2 may be null.
    const char *service = nullptr;
    const char *dns1 = nullptr;
    const char *dns2 = nullptr;
    ovrik_session_result *result = nullptr;
    last_run last;
};

// Interprets the decision table for PROCEDURE from its first step to a
// FINISH row, running each step through the configured runner. Returns the
// outcome as a STATUS_ value (STATUS_REACHED .. STATUS_NEEDS_ADMINISTRATOR)
// and leaves the explanation in the result.
int run_procedure(session *state, procedure_id procedure);

// Writes the explanation for finishing PROCEDURE at STEP, which gave STATUS,
// with OUTCOME. A procedure run as a step has left its own explanation in
// the result; the caller's explanation builds on it.
void explain_outcome(session *state, procedure_id procedure, step_id step, int status, int outcome);

// Reaps whichever runs left unreaped have ended since; the others stay
// listed.
void reap_leftovers(session *state);

// Writes the explanation for a procedure that ended UNAVAILABLE at STEP
// because its overall deadline had passed.
void explain_deadline(session *state, step_id step);

} // namespace ovrik_client
