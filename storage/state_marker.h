#pragma once

// sync-state MARKER: forces one state-marker file, and the state directory's
// entry for it, to stable storage. Returns the exit status.
int action_sync_state(int argc, char **argv);
