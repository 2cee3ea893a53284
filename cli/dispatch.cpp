/*
 * Compares the first argument with each command word in turn and hands the run to the matching
 * action, whose exit status goes back to main unchanged.
 */
#include "cli/dispatch.h"

#include <string.h>

#include "cli/exit_status.h"
#include "cli/messages.h"
#include "storage/quarantine.h"
#include "storage/state_marker.h"
#include "transactions/actions.h"

// Needs argc of at least 2, which main ensures before the call.
int dispatch_command(int argc, char **argv) {
    const char *word = argv[1];
    bool alone = argc == 2;
    if (strcmp(word, "snapshot") == 0)
        return action_snapshot(argc, argv);
    if (strcmp(word, "apply") == 0)
        return action_apply(argc, argv);
    if (strcmp(word, "target-matches") == 0)
        return action_target_matches(argc, argv);
    // With an extra operand argc is 3, so no branch matches and the usage text follows.
    if (strcmp(word, "restore") == 0 && alone)
        return action_restore();
    if (strcmp(word, "discard-backup") == 0 && alone)
        return action_discard_backup();
    if (strcmp(word, "quarantine-backup") == 0 && alone)
        return action_quarantine_backup();
    if (strcmp(word, "sync-state") == 0)
        return action_sync_state(argc, argv);
    print_usage();
    return EX_USAGE;
}
