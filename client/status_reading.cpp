/*
 * Turns one inspector run into a status code by checking how the run ended, then its exit status,
 * then the line it printed. States A to D are settled by the letter after the prefix, while state
 * E needs a whole line to match. The second function puts the codes into words.
 */
#include "client/status_reading.h"

#include <string.h>

#include "client/decision_table.h"

namespace ovrik_client {

namespace {

constexpr char STATE_PREFIX[] = "{\"state\":\"";
// State E prints null for everything that needs a readable backup, so each
// of its two reports is one fixed line; quarantine rests on it, so nothing
// but that very line, as the inspector prints it, reads as state E.
#define OVRIK_STATE_E_REPORT(problem)                                                                              \
    "{\"state\":\"E\",\"state_name\":\"unsafe or malformed backup\",\"service_id\":null,\"original_exists\":null," \
    "\"original\":null,\"target\":null,\"current_exists\":null,\"current\":null,\"backup_problem\":\"" problem "\"}"
constexpr char MALFORMED_REPORT[] = OVRIK_STATE_E_REPORT("malformed");
constexpr char UNSAFE_REPORT[] = OVRIK_STATE_E_REPORT("unsafe");
#undef OVRIK_STATE_E_REPORT

// Comparing lengths first keeps memcmp inside the captured output and refuses a longer line that
// merely begins like the report.
bool is_exactly(const ovrik_run_result *run, const char *report) {
    size_t length = strlen(report);
    return run->stdout_length == length && memcmp(run->stdout_line, report, length) == 0;
}

} // namespace

int read_inspector_verdict(const ovrik_run_result *run) {
    if (run->kind != OVRIK_RUN_EXITED)
        return STATUS_FAILED;
    // Decided before the output is looked at, so a busy run may have printed anything or nothing.
    if (run->status == 75)
        return STATUS_BUSY;
    // Leaves out the terminator, giving 10: the state letter is at index 10 and its closing quote
    // at 11, hence the minimum of 12 bytes below.
    size_t prefix = sizeof STATE_PREFIX - 1;
    if (run->status != 0 || run->stdout_length < prefix + 2 || memcmp(run->stdout_line, STATE_PREFIX, prefix) != 0 ||
        run->stdout_line[prefix + 1] != '"')
        return STATUS_FAILED;
    switch (run->stdout_line[prefix]) {
    case 'A': return STATUS_STATE_A;
    case 'B': return STATUS_STATE_B;
    case 'C': return STATUS_STATE_C;
    case 'D': return STATUS_STATE_D;
    case 'E':
        if (is_exactly(run, MALFORMED_REPORT))
            return STATUS_STATE_E_MALFORMED;
        if (is_exactly(run, UNSAFE_REPORT))
            return STATUS_STATE_E_UNSAFE;
        return STATUS_FAILED;
    default: return STATUS_FAILED;
    }
}

const char *inspector_verdict_name(int verdict) {
    switch (verdict) {
    case STATUS_STATE_A: return "state A";
    case STATUS_STATE_B: return "state B";
    case STATUS_STATE_C: return "state C";
    case STATUS_STATE_D: return "state D";
    case STATUS_STATE_E_MALFORMED: return "state E, malformed";
    case STATUS_STATE_E_UNSAFE: return "state E, unsafe";
    case STATUS_BUSY: return "busy";
    // Covers STATUS_FAILED and any value outside the list, so the result is never null.
    default: return "no reading";
    }
}

} // namespace ovrik_client
