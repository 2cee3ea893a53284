/*
 * Turns a finished inspection into text, either labelled lines for people or a single JSON object
 * for programs. Both writers first ask has_backup whether the backup and current fields hold a
 * reading, and touch them for output only if so. The lines for people leave out what is unknown,
 * while the JSON keeps every key and writes null. Nothing here checks for a failed allocation: the
 * buffer remembers it, so the caller must look at out_of_memory before writing the text out.
 */
#include "tools/status/report.h"

#include <string.h>

#include "tools/status/json_value.h"

namespace {

// True for the three states that classify_reading can return, which are reached only after the
// backup was parsed and the current entry was read. A new state without a valid backup must be
// excluded here too.
bool has_backup(const inspection &result) {
    return result.state != transaction_state::no_backup && result.state != transaction_state::unusable_backup;
}

// Returns nullptr for none, which append_json_report writes as null.
const char *problem_name(backup_problem problem) {
    switch (problem) {
    case backup_problem::unsafe: return "unsafe";
    case backup_problem::malformed: return "malformed";
    case backup_problem::none: break;
    }
    return nullptr;
}

// What the root helper (or whoever supports it) does next, in the terms of
// the integration guide.
const char *next_step(const inspection &result) {
    switch (result.state) {
    case transaction_state::no_backup: return "nothing to do: no DNS transaction is open";
    case transaction_state::original_in_force: return "discard-backup ends the transaction (apply would install the target)";
    case transaction_state::target_in_force:
        return "with no VPN session up, ovrik-dnsctl-session recover ends the transaction";
    case transaction_state::foreign_configuration:
        return "leave the newer configuration alone; quarantine-backup ends the transaction";
    case transaction_state::unusable_backup:
        // inspect_transaction sets the problem together with this state, so it is meaningful here.
        return result.problem == backup_problem::unsafe
                   ? "quarantine-backup refuses a backup that is not root-private: inspect and remove it by hand"
                   : "quarantine-backup moves the backup aside; a new snapshot can then start";
    }
    return "";
}

void append_line(text_buffer *out, const char *label, const char *text) {
    append_text(out, label);
    append_text(out, ": ");
    append_text(out, text);
    append_text(out, "\n");
}

// The value is rendered only when it exists. An absent dictionary gets the plain words in absent,
// which keeps it distinct from an empty one, shown as {}.
void append_value_line(text_buffer *out, const char *label, bool exists, CFTypeRef value, const char *absent) {
    append_text(out, label);
    append_text(out, ": ");
    if (exists)
        append_json_value(out, value, rendering::for_people);
    else
        append_text(out, absent);
    append_text(out, "\n");
}

// Writes the separator before the name, so the first field must pass true to open the object:
// "state" gives {"state": and a later "target" gives ,"target":. The caller must append exactly
// one value after each call.
void append_json_field(text_buffer *out, const char *name, bool first = false) {
    append_text(out, first ? "{" : ",");
    append_json_string(out, name, strlen(name));
    append_text(out, ":");
}

// Tests known first, so that a flag nobody has read comes out as null and not as false.
void append_json_boolean_or_null(text_buffer *out, bool known, bool value) {
    append_text(out, !known ? "null" : value ? "true" : "false");
}

} // namespace

void append_human_report(text_buffer *out, const inspection &result) {
    // The enumerator's own value is the state's letter; the added zero byte makes it a string for
    // append_text.
    char state_letter[2] = {static_cast<char>(result.state), '\0'};
    append_text(out, "state: ");
    append_text(out, state_letter);
    append_text(out, ", ");
    append_text(out, state_name(result.state));
    append_text(out, "\n");
    if (result.state == transaction_state::unusable_backup)
        append_line(out, "backup", result.problem == backup_problem::unsafe
                                       ? "unsafe (not a root-private regular file)"
                                       : "malformed (root-private, but empty, too large or not a DNS backup)");
    if (has_backup(result)) {
        append_line(out, "service", result.backup.service_id);
        append_value_line(out, "original", result.backup.original_exists, result.backup.original_dns,
                          "none (the service had no DNS dictionary)");
        append_value_line(out, "target", true, result.backup.target_dns, "");
        append_value_line(out, "current", result.current_exists, result.current.get(),
                          "none (the service has no DNS dictionary)");
    }
    append_line(out, "next step", next_step(result));
}

void append_json_report(text_buffer *out, const inspection &result) {
    bool known = has_backup(result);
    char state_letter[2] = {static_cast<char>(result.state), '\0'};
    append_json_field(out, "state", true);
    // Length 1 leaves out the terminator, which would otherwise appear in the string as an escaped
    // U+0000.
    append_json_string(out, state_letter, 1);
    append_json_field(out, "state_name");
    append_json_string(out, state_name(result.state), strlen(state_name(result.state)));
    append_json_field(out, "service_id");
    if (known)
        append_json_string(out, result.backup.service_id, strlen(result.backup.service_id));
    else
        append_text(out, "null");
    append_json_field(out, "original_exists");
    append_json_boolean_or_null(out, known, result.backup.original_exists);
    append_json_field(out, "original");
    // A null pointer is rendered as null, so original_exists tells the cases apart: false with a
    // null original means the service had no dictionary, null with null means the state leaves it
    // unknown.
    append_json_value(out, known && result.backup.original_exists ? result.backup.original_dns : nullptr, rendering::for_programs);
    append_json_field(out, "target");
    append_json_value(out, known ? result.backup.target_dns : nullptr, rendering::for_programs);
    append_json_field(out, "current_exists");
    append_json_boolean_or_null(out, known, result.current_exists);
    append_json_field(out, "current");
    append_json_value(out, known && result.current_exists ? result.current.get() : nullptr, rendering::for_programs);
    append_json_field(out, "backup_problem");
    const char *problem = problem_name(result.problem);
    if (problem != nullptr)
        append_json_string(out, problem, strlen(problem));
    else
        append_text(out, "null");
    append_text(out, "}\n");
}
