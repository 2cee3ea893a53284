// One procedure's run: what it was asked, where it reports, and the last
// run it made, which the outcome's explanation names.
#pragma once

#include "client/decision_table.h"
#include "client/ovrik_dnsctl_client.h"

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

struct session {
    const ovrik_session_config *config = nullptr;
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

} // namespace ovrik_client
