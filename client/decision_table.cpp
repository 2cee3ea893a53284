#include "client/decision_table.h"

#include <array>


namespace ovrik_client {
// Declared and never defined: a constant evaluation that reaches it does
// not compile, which is how a bad table entry stops the build.
void invalid_decision_table_entry();

namespace {

struct decision_text {
    const char *procedure, *step, *status, *action, *target;
};

constexpr decision_text decision_texts[] = {
#define DECISION(procedure, step, status, action, target) {#procedure, #step, #status, #action, #target},
#include "client/decision_table.def"
#undef DECISION
};

constexpr const char *step_names[] = {
#define STEP(name, runs) #name,
#include "client/decision_table.def"
#undef STEP
};

constexpr step_runs step_runs_of[] = {
#define STEP(name, runs) step_runs::runs,
#include "client/decision_table.def"
#undef STEP
};

constexpr size_t step_count = STEP_COUNT;
constexpr size_t row_count = sizeof decision_texts / sizeof decision_texts[0];

constexpr bool same_text(const char *a, const char *b) {
    while (*a != '\0' && *a == *b) {
        a++;
        b++;
    }
    return *a == *b;
}

struct named_value {
    const char *name;
    int value;
};

constexpr named_value status_names[] = {
    {"SIGNALLED", STATUS_SIGNALLED},
    {"EXHAUSTED", STATUS_EXHAUSTED},
    {"ANY", STATUS_ANY},
    {"NOT_STARTABLE", STATUS_NOT_STARTABLE},
    {"UNRECORDABLE", STATUS_UNRECORDABLE},
    {"NO_RECORD", STATUS_NO_RECORD},
    {"RECORD_OPEN", STATUS_RECORD_OPEN},
    {"RECORD_LEFT", STATUS_RECORD_LEFT},
    {"RECORD_DAMAGED", STATUS_RECORD_DAMAGED},
    {"STATE_A", STATUS_STATE_A},
    {"STATE_B", STATUS_STATE_B},
    {"STATE_C", STATUS_STATE_C},
    {"STATE_D", STATUS_STATE_D},
    {"STATE_E_MALFORMED", STATUS_STATE_E_MALFORMED},
    {"STATE_E_UNSAFE", STATUS_STATE_E_UNSAFE},
    {"BUSY", STATUS_BUSY},
    {"FAILED", STATUS_FAILED},
    {"REACHED", STATUS_REACHED},
    {"SUPERSEDED", STATUS_SUPERSEDED},
    {"UNAVAILABLE", STATUS_UNAVAILABLE},
    {"NEEDS_ADMINISTRATOR", STATUS_NEEDS_ADMINISTRATOR},
};

// The exit statuses of the tool (its sysexits set and target-matches' 1).
constexpr int tool_statuses[] = {0, 1, 64, 65, 69, 70, 73, 74, 75, 77, 78};

constexpr int parse_status(const char *text) {
    if (text[0] >= '0' && text[0] <= '9') {
        int value = 0;
        for (const char *c = text; *c != '\0'; c++) {
            if (*c < '0' || *c > '9')
                invalid_decision_table_entry();
            value = value * 10 + (*c - '0');
        }
        for (int known : tool_statuses)
            if (known == value)
                return value;
        invalid_decision_table_entry();
    }
    for (const named_value &entry : status_names)
        if (same_text(entry.name, text))
            return entry.value;
    invalid_decision_table_entry();
    return -1;
}

constexpr int parse_step(const char *text) {
    for (size_t i = 0; i < step_count; i++)
        if (same_text(step_names[i], text))
            return static_cast<int>(i);
    invalid_decision_table_entry();
    return -1;
}

constexpr procedure_id parse_procedure(const char *text) {
    if (same_text(text, "CONNECT"))
        return procedure_id::CONNECT;
    if (same_text(text, "DISCONNECT"))
        return procedure_id::DISCONNECT;
    if (same_text(text, "RECOVER"))
        return procedure_id::RECOVER;
    invalid_decision_table_entry();
    return procedure_id::CONNECT;
}

constexpr action_id parse_action(const char *text) {
    if (same_text(text, "GOTO"))
        return action_id::GOTO;
    if (same_text(text, "REPEAT_ONCE"))
        return action_id::REPEAT_ONCE;
    if (same_text(text, "RETRY"))
        return action_id::RETRY;
    if (same_text(text, "FINISH"))
        return action_id::FINISH;
    invalid_decision_table_entry();
    return action_id::FINISH;
}

constexpr int parse_target(action_id action, const char *text) {
    switch (action) {
    case action_id::GOTO:
    case action_id::REPEAT_ONCE: return parse_step(text);
    case action_id::RETRY:
        if (!same_text(text, "-"))
            invalid_decision_table_entry();
        return -1;
    case action_id::FINISH: {
        int outcome = parse_status(text);
        if (outcome < STATUS_REACHED || outcome > STATUS_NEEDS_ADMINISTRATOR)
            invalid_decision_table_entry();
        return outcome;
    }
    }
    return -1;
}

constexpr std::array<decision_row, row_count> compile_rows() {
    std::array<decision_row, row_count> rows{};
    for (size_t i = 0; i < row_count; i++) {
        const decision_text &text = decision_texts[i];
        rows[i].procedure = parse_procedure(text.procedure);
        rows[i].step = static_cast<step_id>(parse_step(text.step));
        rows[i].status = parse_status(text.status);
        rows[i].action = parse_action(text.action);
        rows[i].target = parse_target(rows[i].action, text.target);
    }
    return rows;
}

constexpr std::array<decision_row, row_count> rows = compile_rows();

constexpr const decision_row *lookup(procedure_id procedure, step_id step, int status) {
    const decision_row *fallback = nullptr;
    for (const decision_row &row : rows)
        if (row.procedure == procedure && row.step == step) {
            if (row.status == status)
                return &row;
            if (row.status == STATUS_ANY)
                fallback = &row;
        }
    return fallback;
}

constexpr bool procedure_has_step(procedure_id procedure, step_id step) {
    for (const decision_row &row : rows)
        if (row.procedure == procedure && row.step == step)
            return true;
    return false;
}

constexpr step_runs runs_at(int step) { return step_runs_of[static_cast<size_t>(step)]; }

constexpr step_runs runs_of_row(const decision_row &row) { return runs_at(static_cast<int>(row.step)); }

// The row goes on to another step (its target is a step, not an outcome).
constexpr bool moves(const decision_row &row) {
    return row.action == action_id::GOTO || row.action == action_id::REPEAT_ONCE;
}

constexpr bool leads_to(const decision_row &row, step_runs runs) { return moves(row) && runs_at(row.target) == runs; }

constexpr bool finishes(const decision_row &row, int outcome) {
    return row.action == action_id::FINISH && row.target == outcome;
}

constexpr bool rows_are_unique() {
    for (size_t i = 0; i < row_count; i++)
        for (size_t j = i + 1; j < row_count; j++)
            if (rows[i].procedure == rows[j].procedure && rows[i].step == rows[j].step &&
                rows[i].status == rows[j].status)
                return false;
    return true;
}

// What a step can give, so that every one of them has a row.
constexpr bool step_can_give(step_runs runs, int status) {
    switch (runs) {
    case step_runs::INSPECT:
        return (status >= STATUS_STATE_A && status <= STATUS_FAILED) || status == STATUS_NOT_STARTABLE;
    case step_runs::RECOVER: return status >= STATUS_REACHED && status <= STATUS_NEEDS_ADMINISTRATOR;
    case step_runs::LOOK:
        return (status >= STATUS_NO_RECORD && status <= STATUS_RECORD_DAMAGED) || status == STATUS_FAILED;
    case step_runs::RECORD: return status == 0 || status == STATUS_FAILED;
    default:
        if (status == STATUS_SIGNALLED || status == STATUS_NOT_STARTABLE)
            return true;
        if (status == STATUS_UNRECORDABLE)
            return runs == step_runs::SNAPSHOT;
        for (int known : tool_statuses)
            if (known == status)
                return true;
        return false;
    }
}

constexpr bool every_status_is_answered() {
    const int candidates[] = {0,
                              1,
                              64,
                              65,
                              69,
                              70,
                              73,
                              74,
                              75,
                              77,
                              78,
                              STATUS_SIGNALLED,
                              STATUS_NOT_STARTABLE,
                              STATUS_UNRECORDABLE,
                              STATUS_NO_RECORD,
                              STATUS_RECORD_OPEN,
                              STATUS_RECORD_LEFT,
                              STATUS_RECORD_DAMAGED,
                              STATUS_STATE_A,
                              STATUS_STATE_B,
                              STATUS_STATE_C,
                              STATUS_STATE_D,
                              STATUS_STATE_E_MALFORMED,
                              STATUS_STATE_E_UNSAFE,
                              STATUS_BUSY,
                              STATUS_FAILED,
                              STATUS_REACHED,
                              STATUS_SUPERSEDED,
                              STATUS_UNAVAILABLE,
                              STATUS_NEEDS_ADMINISTRATOR};
    for (const decision_row &row : rows) {
        step_runs runs = runs_of_row(row);
        // A row for a status the step cannot give is a misreading.
        if (row.status != STATUS_ANY && row.status != STATUS_EXHAUSTED && !step_can_give(runs, row.status))
            return false;
        for (int status : candidates)
            if (step_can_give(runs, status) && lookup(row.procedure, row.step, status) == nullptr)
                return false;
        // A retry needs a row for the moment its attempts run out, and
        // that row must move on.
        if (row.action == action_id::RETRY) {
            const decision_row *exhausted = lookup(row.procedure, row.step, STATUS_EXHAUSTED);
            if (exhausted == nullptr || exhausted->status != STATUS_EXHAUSTED ||
                exhausted->action == action_id::RETRY || exhausted->action == action_id::REPEAT_ONCE)
                return false;
        }
    }
    return true;
}

constexpr bool targets_are_sound() {
    for (const decision_row &row : rows) {
        if (!moves(row))
            continue;
        step_id target = static_cast<step_id>(row.target);
        if (!procedure_has_step(row.procedure, target))
            return false;
        if (row.action == action_id::REPEAT_ONCE && runs_at(row.target) != runs_of_row(row))
            return false;
    }
    // The procedure run as a step has no such step itself, so the nesting
    // is one level deep.
    for (const decision_row &row : rows)
        if (row.procedure == procedure_id::RECOVER && runs_of_row(row) == step_runs::RECOVER)
            return false;
    return true;
}

// No chain of GOTO and REPEAT_ONCE leads back to a step already run: with
// a finite retry bound, each procedure then ends after finitely many runs.
constexpr bool steps_form_no_loop() {
    for (procedure_id procedure : {procedure_id::CONNECT, procedure_id::DISCONNECT, procedure_id::RECOVER}) {
        // A step whose successors are all settled is settled; after
        // step_count rounds, an unsettled step lies on a loop.
        bool settled[step_count] = {};
        for (size_t round = 0; round < step_count; round++)
            for (size_t step = 0; step < step_count; step++) {
                bool all_settled = true;
                for (const decision_row &row : rows)
                    if (row.procedure == procedure && static_cast<size_t>(row.step) == step && moves(row) &&
                        !settled[row.target])
                        all_settled = false;
                settled[step] = all_settled;
            }
        for (size_t step = 0; step < step_count; step++)
            if (procedure_has_step(procedure, static_cast<step_id>(step)) && !settled[step])
                return false;
    }
    return true;
}

// Is STEP of PROCEDURE entered only by repeating a 78 at once?
constexpr bool entered_only_by_repeated_78(procedure_id procedure, step_id step) {
    bool entered = false;
    for (const decision_row &row : rows)
        if (row.procedure == procedure && moves(row) && row.target == static_cast<int>(step)) {
            if (row.action != action_id::REPEAT_ONCE || row.status != 78)
                return false;
            entered = true;
        }
    return entered;
}

// The rule that keeps a valid backup from being moved aside: quarantine
// follows a 75 of restore or discard-backup (a newer configuration is in
// force: the transaction is superseded), or the inspector's reading of a
// malformed backup; the inspector is asked only after a 78 that was
// repeated at once. A 74 or a 69 can lead to neither, and neither can a
// 75 of snapshot, which says that another transaction's backup is there
// (connect finishes that one with recover), nor one of apply. The step
// named QUARANTINE, whose 0 ends the target record too, ends a superseded
// transaction only; a malformed backup goes through another quarantine
// step, which keeps the record: the record is then all that says which
// target may be in force.
constexpr bool quarantine_only_when_earned() {
    for (const decision_row &row : rows) {
        if (leads_to(row, step_runs::QUARANTINE)) {
            step_runs from = runs_of_row(row);
            bool superseded = (from == step_runs::RESTORE || from == step_runs::DISCARD) && row.status == 75;
            bool confirmed = from == step_runs::INSPECT && row.status == STATUS_STATE_E_MALFORMED;
            bool record_ends = row.target == static_cast<int>(step_id::QUARANTINE);
            if (record_ends ? !superseded : !confirmed)
                return false;
        }
        if (leads_to(row, step_runs::INSPECT) &&
            (row.status != 78 || !entered_only_by_repeated_78(row.procedure, row.step)))
            return false;
    }
    return true;
}

// REACHED is a claim that a command just verified: connect's, that apply
// answered 0 (its target read back in force under the backup); disconnect's
// and recover's, that discard-backup answered 0 (the original verified in
// force twice and the backup removed, or no backup at all). No other step,
// status or sub-procedure may claim it.
constexpr bool reached_only_when_verified() {
    for (const decision_row &row : rows) {
        if (!finishes(row, STATUS_REACHED))
            continue;
        step_runs verifier = row.procedure == procedure_id::CONNECT ? step_runs::APPLY : step_runs::DISCARD;
        if (runs_of_row(row) != verifier || row.status != 0)
            return false;
    }
    return true;
}

// SUPERSEDED says that a newer configuration, someone else's, is in force
// and the transaction was closed: after the quarantine that ends a
// superseded transaction answered 0, after a snapshot's 75 (another
// transaction's backup is there), or when a recover run as a step said so.
constexpr bool superseded_only_when_superseded() {
    for (const decision_row &row : rows) {
        if (!finishes(row, STATUS_SUPERSEDED))
            continue;
        step_runs from = runs_of_row(row);
        bool quarantined = row.step == step_id::QUARANTINE && row.status == 0;
        bool owned_elsewhere = from == step_runs::SNAPSHOT && row.status == 75;
        bool recovered = from == step_runs::RECOVER && row.status == STATUS_SUPERSEDED;
        if (!quarantined && !owned_elsewhere && !recovered)
            return false;
    }
    return true;
}

// A passing error (69, 73, 74, a killed or lost run, a look or a record
// that failed for now, a busy inspector) says nothing about the state: the
// step did not happen, or happened and could not say so. It is retried, or
// ends the procedure UNAVAILABLE (or NEEDS_ADMINISTRATOR); it never moves
// on to another step as if the step had answered, nor claims an outcome.
constexpr bool passing_errors_move_nothing_on() {
    for (const decision_row &row : rows) {
        bool passing = row.status == 69 || row.status == 73 || row.status == 74 || row.status == STATUS_SIGNALLED ||
                       row.status == STATUS_FAILED || row.status == STATUS_BUSY;
        if (passing && row.action != action_id::RETRY && !finishes(row, STATUS_UNAVAILABLE) &&
            !finishes(row, STATUS_NEEDS_ADMINISTRATOR))
            return false;
    }
    return true;
}

// Attempts used up are a passing error that did not pass: the procedure
// ends UNAVAILABLE or NEEDS_ADMINISTRATOR, or, once connect has a snapshot,
// rolls back with the recover procedure.
constexpr bool exhaustion_ends_or_rolls_back() {
    for (const decision_row &row : rows) {
        if (row.status != STATUS_EXHAUSTED)
            continue;
        bool rolls_back = leads_to(row, step_runs::RECOVER);
        if (!rolls_back && !finishes(row, STATUS_UNAVAILABLE) && !finishes(row, STATUS_NEEDS_ADMINISTRATOR))
            return false;
    }
    return true;
}

// What only an administrator can settle stops the procedure with
// NEEDS_ADMINISTRATOR: a recover run as a step that said so, an unsafe
// backup, a record that cannot be read, and a target in force with no
// usable record of the original (target-matches after a malformed backup,
// or the recorded target, answering 0).
constexpr bool what_only_an_administrator_can_settle_stops() {
    for (const decision_row &row : rows) {
        step_runs from = runs_of_row(row);
        bool must_stop = (from == step_runs::RECOVER && row.status == STATUS_NEEDS_ADMINISTRATOR) ||
                         row.status == STATUS_STATE_E_UNSAFE || row.status == STATUS_RECORD_DAMAGED ||
                         ((from == step_runs::TARGET_MATCHES || from == step_runs::RECORDED_MATCHES) && row.status == 0);
        if (must_stop && !finishes(row, STATUS_NEEDS_ADMINISTRATOR))
            return false;
    }
    return true;
}

// A recover run as a step that could not finish its transaction
// (UNAVAILABLE) ends the procedure UNAVAILABLE: connect does not open a
// transaction over one left open.
constexpr bool a_transaction_left_open_stops_connect() {
    for (const decision_row &row : rows)
        if (runs_of_row(row) == step_runs::RECOVER && row.status == STATUS_UNAVAILABLE &&
            !finishes(row, STATUS_UNAVAILABLE))
            return false;
    return true;
}

// Connect records the target it is about to put in force, and only then
// applies it: apply follows the record's 0 (or a repeated apply), and the
// record follows a snapshot's 0. Without the record, a backup damaged later
// would leave the target in force with nothing to say whose it is.
constexpr bool the_record_comes_before_apply() {
    for (const decision_row &row : rows) {
        step_runs from = runs_of_row(row);
        if (leads_to(row, step_runs::APPLY) &&
            !(from == step_runs::APPLY || (from == step_runs::RECORD && row.status == 0)))
            return false;
        if (leads_to(row, step_runs::RECORD) && !(from == step_runs::SNAPSHOT && row.status == 0))
            return false;
    }
    return true;
}

// Once connect has a snapshot, it ends by reaching its target, by rolling
// back with the recover procedure, or for an administrator: an abandoned
// record or apply never leaves an applied target behind on its own.
constexpr bool an_abandoned_apply_rolls_back() {
    for (const decision_row &row : rows) {
        step_runs from = runs_of_row(row);
        if (row.procedure != procedure_id::CONNECT || (from != step_runs::APPLY && from != step_runs::RECORD))
            continue;
        bool onward = leads_to(row, step_runs::APPLY) || leads_to(row, step_runs::RECORD) ||
                      leads_to(row, step_runs::RECOVER);
        if (row.action != action_id::RETRY && !onward && !finishes(row, STATUS_REACHED) &&
            !finishes(row, STATUS_NEEDS_ADMINISTRATOR))
            return false;
    }
    return true;
}

// A record found with no backup beside it is checked against what is in
// force (RECORDED_MATCHES) before anything else runs: it may name a target
// whose damaged backup was moved aside.
constexpr bool a_record_left_is_checked() {
    for (const decision_row &row : rows)
        if (runs_of_row(row) == step_runs::LOOK && row.status == STATUS_RECORD_LEFT &&
            !leads_to(row, step_runs::RECORDED_MATCHES) &&
            !finishes(row, STATUS_UNAVAILABLE) && !finishes(row, STATUS_NEEDS_ADMINISTRATOR))
            return false;
    return true;
}

// After connect moved a malformed backup aside, nothing records the
// original: no snapshot runs until target-matches has answered 1 (this
// connection's target is not in force). Every way from such a quarantine's
// 0 to a snapshot goes through that answer.
constexpr bool what_is_in_force_is_checked_after_a_malformed_backup() {
    for (procedure_id procedure : {procedure_id::CONNECT, procedure_id::DISCONNECT, procedure_id::RECOVER}) {
        bool reached[step_count] = {};
        for (const decision_row &row : rows)
            if (row.procedure == procedure && runs_of_row(row) == step_runs::QUARANTINE &&
                row.step != step_id::QUARANTINE && row.status == 0 && moves(row))
                reached[row.target] = true;
        // Spread along every move but target-matches' 1, step_count times.
        for (size_t round = 0; round < step_count; round++)
            for (const decision_row &row : rows)
                if (row.procedure == procedure && reached[static_cast<size_t>(row.step)] && moves(row) &&
                    !(runs_of_row(row) == step_runs::TARGET_MATCHES && row.status == 1))
                    reached[row.target] = true;
        for (size_t step = 0; step < step_count; step++)
            if (reached[step] && runs_at(static_cast<int>(step)) == step_runs::SNAPSHOT)
                return false;
    }
    return true;
}

// A tool or inspector that cannot be started for a reason no retry mends
// (missing, not executable, replaceable by someone other than root) is a
// broken installation: every step that runs a program stops with
// NEEDS_ADMINISTRATOR at once, instead of retrying for minutes and asking
// to be run again later.
constexpr bool a_broken_installation_needs_an_administrator() {
    for (const decision_row &row : rows) {
        step_runs runs = runs_at(static_cast<int>(row.step));
        if (runs == step_runs::RECOVER || runs == step_runs::LOOK || runs == step_runs::RECORD)
            continue;
        const decision_row *decided = lookup(row.procedure, row.step, STATUS_NOT_STARTABLE);
        if (decided == nullptr || decided->action != action_id::FINISH || decided->target != STATUS_NEEDS_ADMINISTRATOR)
            return false;
    }
    return true;
}

constexpr step_id first_step_of(procedure_id procedure) {
    for (const decision_row &row : rows)
        if (row.procedure == procedure)
            return row.step;
    invalid_decision_table_entry();
    return step_id::SNAPSHOT;
}

// A procedure starts by looking at the session's target record, and with
// no record goes on to the command that its first move must be: connect
// records the original before anything else, disconnect and recover put it
// back. A row moved to the top by mistake would otherwise make its step the
// start, and a quarantine there would run on every call, unconditionally.
constexpr bool starts_with_look_then(procedure_id procedure, step_runs first_command) {
    step_id start = first_step_of(procedure);
    if (runs_at(static_cast<int>(start)) != step_runs::LOOK)
        return false;
    const decision_row *clear = lookup(procedure, start, STATUS_NO_RECORD);
    return clear != nullptr && clear->action == action_id::GOTO && runs_at(clear->target) == first_command;
}

constexpr bool procedures_start_where_they_must() {
    return starts_with_look_then(procedure_id::CONNECT, step_runs::SNAPSHOT) &&
           starts_with_look_then(procedure_id::DISCONNECT, step_runs::RESTORE) &&
           starts_with_look_then(procedure_id::RECOVER, step_runs::RESTORE);
}

static_assert(procedures_start_where_they_must(),
              "a procedure does not start by looking at its record and then its first command (connect: snapshot; "
              "disconnect, recover: restore)");
static_assert(a_broken_installation_needs_an_administrator(),
              "a tool that cannot be started for good does not end the procedure with NEEDS_ADMINISTRATOR");
static_assert(quarantine_only_when_earned(),
              "a row quarantines without a 75 of restore or discard-backup or a confirmed malformed backup, or "
              "the quarantine that ends the record follows a malformed backup");
static_assert(reached_only_when_verified(),
              "a row claims REACHED other than after apply's 0 (connect) or discard-backup's 0 (disconnect, recover)");
static_assert(superseded_only_when_superseded(),
              "a row claims SUPERSEDED other than after the superseded quarantine's 0, a snapshot's 75 or a recover "
              "that said so");
static_assert(passing_errors_move_nothing_on(),
              "a passing error (69, 73, 74, SIGNALLED, FAILED, BUSY) moves on to another step or claims an outcome");
static_assert(exhaustion_ends_or_rolls_back(),
              "an EXHAUSTED row neither ends UNAVAILABLE or NEEDS_ADMINISTRATOR nor rolls back");
static_assert(what_only_an_administrator_can_settle_stops(),
              "a row goes on after what only an administrator can settle (NEEDS_ADMINISTRATOR from recover, an unsafe "
              "backup, a damaged record, a target in force with no record of the original)");
static_assert(a_transaction_left_open_stops_connect(), "a recover run as a step ended UNAVAILABLE and the procedure goes on");
static_assert(the_record_comes_before_apply(),
              "connect applies without recording its target first, or records it other than after a snapshot's 0");
static_assert(an_abandoned_apply_rolls_back(),
              "connect, once it has a snapshot, ends other than by reaching, rolling back or asking an administrator");
static_assert(a_record_left_is_checked(), "a record left without a backup is not checked against what is in force");
static_assert(what_is_in_force_is_checked_after_a_malformed_backup(),
              "connect snapshots after moving a malformed backup aside without target-matches answering 1");
static_assert(rows_are_unique(), "two rows decide the same procedure, step and status");
static_assert(every_status_is_answered(), "a step lacks a row for a status it can give, or a retry lacks its exhausted row");
static_assert(targets_are_sound(), "a row leads to a step that its procedure does not have");
static_assert(steps_form_no_loop(), "the steps of a procedure form a loop");

} // namespace

const decision_row *find_decision(procedure_id procedure, step_id step, int status) {
    return lookup(procedure, step, status);
}

step_id first_step(procedure_id procedure) {
    // Worked out when the library is compiled, like every check above.
    constexpr step_id firsts[] = {first_step_of(procedure_id::CONNECT), first_step_of(procedure_id::DISCONNECT),
                                  first_step_of(procedure_id::RECOVER)};
    return firsts[static_cast<size_t>(procedure)];
}

step_runs runs_of(step_id step) { return step_runs_of[static_cast<size_t>(step)]; }

const char *step_name(step_id step) { return step_names[static_cast<size_t>(step)]; }

} // namespace ovrik_client
