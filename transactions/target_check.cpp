// target-matches: is the target built from the arguments in force now? Reads
// only the store; the backup plays no part.
#include "cli/exit_status.h"
#include "cli/messages.h"
#include "transactions/actions.h"
#include "transactions/transaction_state.h"

int action_target_matches(int argc, char **argv) {
    char service_id[SERVICE_ID_SIZE];
    cf_ref<CFDictionaryRef> target;
    int status = take_dns_arguments(argc, argv, service_id, &target);
    if (status != EX_OK)
        return status;

    service_key key;
    dns_reading current;
    if (!open_service_key(service_id, &key) || !read_dns(key, &current)) {
        report_message("could not read macOS DNS state");
        return EX_UNAVAILABLE;
    }
    return shows_target(current, target.get()) ? EX_OK : EXIT_TARGET_NOT_IN_FORCE;
}
