// The inspector's verdict on the backup, from one run of
// `ovrik-dnsctl-status --json`.
#pragma once

#include "client/ovrik_dnsctl_client.h"

namespace ovrik_client {

// One of STATUS_STATE_A .. STATUS_FAILED (client/decision_table.h).
// Anything but a clean report of a state is FAILED, so that output cut
// short or never meant for us can never read as "malformed".
int read_inspector_verdict(const ovrik_run_result *run);

// A verdict in words ("state E, malformed"), for explanations.
const char *inspector_verdict_name(int verdict);

} // namespace ovrik_client
