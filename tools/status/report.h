// The inspector's answer on standard output: lines for people, or one JSON
// object for programs.
#pragma once

#include "tools/status/transaction_reading.h"
#include "tools/status/text_buffer.h"

// "state: C, target in force", the service, the recorded original, the
// target and the current entry as compact JSON, and the next step that ends
// or continues the transaction.
void append_human_report(text_buffer *out, const inspection &result);

// One JSON object and a newline: state, state_name, service_id,
// original_exists, original, target, current_exists, current and
// backup_problem; null wherever the state leaves a field unknown.
void append_json_report(text_buffer *out, const inspection &result);
