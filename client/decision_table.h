// The rows of client/decision_table.def, checked and typed when the library
// is compiled: a misspelt name, a duplicate row, a step without an answer
// for some status, a retry without an exhausted row, a loop between steps,
// a procedure that does not start with its first command, or a quarantine
// that neither a 75 nor the inspector's confirmation of a repeated 78 leads
// to, fails the build instead of a helper in the field.
#pragma once

#include <stddef.h>

namespace ovrik_client {

enum class procedure_id { CONNECT, DISCONNECT, RECOVER };

enum class step_id {
#define STEP(name, runs) name,
#include "client/decision_table.def"
#undef STEP
};

constexpr size_t STEP_COUNT = 0
#define STEP(name, runs) +1
#include "client/decision_table.def"
#undef STEP
    ;

// What running a step means.
enum class step_runs {
    SNAPSHOT,
    APPLY,
    TARGET_MATCHES,
    RESTORE,
    DISCARD,
    QUARANTINE,
    INSPECT,
    RECOVER,
    // target-matches with the record's service and servers
    RECORDED_MATCHES,
    // the session's own work, no program run: the look at its record and
    // the backup, and the writing of its record
    LOOK,
    RECORD,
};

enum class action_id { GOTO, REPEAT_ONCE, RETRY, FINISH };

// One number space for everything a step can give: a tool's exit status
// (0 to 255) and the names below.
enum : int {
    // An exit status outside 0 to 255: no row names it, so a step's ANY row
    // decides.
    STATUS_UNKNOWN_EXIT = 256,
    STATUS_SIGNALLED = 1000, // killed, timed out, status lost, or not started for now
    STATUS_EXHAUSTED,
    STATUS_ANY,
    // Not started for a reason that no retry mends: the installation.
    STATUS_NOT_STARTABLE,
    // A snapshot's 74 that says the original cannot be recorded at all.
    STATUS_UNRECORDABLE,
    // The inspector's readings.
    STATUS_STATE_A = 1100,
    STATUS_STATE_B,
    STATUS_STATE_C,
    STATUS_STATE_D,
    STATUS_STATE_E_MALFORMED,
    STATUS_STATE_E_UNSAFE,
    STATUS_BUSY,
    STATUS_FAILED,
    // The session's look at its target record (LOOK); a look that failed
    // for now is STATUS_FAILED.
    STATUS_NO_RECORD = 1150,
    STATUS_RECORD_OPEN,
    STATUS_RECORD_LEFT,
    STATUS_RECORD_DAMAGED,
    // A sub-procedure's outcome.
    STATUS_REACHED = 1200,
    STATUS_SUPERSEDED,
    STATUS_UNAVAILABLE,
    STATUS_NEEDS_ADMINISTRATOR,
};

struct decision_row {
    procedure_id procedure = procedure_id::CONNECT;
    step_id step = step_id::SNAPSHOT;
    int status = 0;
    action_id action = action_id::FINISH;
    // A step_id for GOTO and REPEAT_ONCE; a STATUS_ outcome for FINISH
    // (STATUS_REACHED and the three after it); -1 for RETRY.
    int target = -1;
};

// The row that decides STATUS at STEP of PROCEDURE: its own row, else the
// step's ANY row; nullptr when the step has neither (the build rules that
// out for every status a step can give).
const decision_row *find_decision(procedure_id procedure, step_id step, int status);

// The step a procedure starts with: that of its first row.
step_id first_step(procedure_id procedure);

step_runs runs_of(step_id step);
const char *step_name(step_id step);

} // namespace ovrik_client
