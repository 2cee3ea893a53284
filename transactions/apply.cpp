// apply: installs the target, only under the protection of this
// transaction's backup and only while the store still shows the original,
// on the first reading and again immediately before the write. Accepts
// nothing but the exact target when reading back.
#include <string.h>

#include "cli/exit_status.h"
#include "cli/messages.h"
#include "transactions/actions.h"
#include "transactions/transaction_state.h"

namespace {

int install_target(const service_key &key, const backup_envelope &backup, CFDictionaryRef target) {
    dns_reading current;
    if (!read_dns(key, &current)) {
        report_message("could not read macOS DNS state");
        return EX_UNAVAILABLE;
    }
    if (shows_target(current, backup.target_dns))
        return EX_OK;
    if (!matches_original(current, backup)) {
        report_superseded("the current DNS dictionary changed after the durable snapshot");
        return EX_TEMPFAIL;
    }
    // The store is nobody's to lock: narrow the window in which a foreign
    // change could be overwritten. Only the original passes here.
    if (!read_dns(key, &current)) {
        report_message("could not recheck macOS DNS state");
        return EX_UNAVAILABLE;
    }
    if (!matches_original(current, backup)) {
        report_superseded("the DNS dictionary changed immediately before apply");
        return EX_TEMPFAIL;
    }
    if (!SCDynamicStoreSetValue(key.session.get(), key.key.get(), target)) {
        report_message("macOS rejected the DNS target");
        return EX_UNAVAILABLE;
    }
    if (!read_dns(key, &current) || !shows_target(current, target)) {
        report_message("macOS did not retain the exact DNS target");
        return EX_UNAVAILABLE;
    }
    return EX_OK;
}

} // namespace

int action_apply(int argc, char **argv) {
    char service_id[SERVICE_ID_SIZE];
    cf_ref<CFDictionaryRef> target;
    int status = take_dns_arguments(argc, argv, service_id, &target);
    if (status != EX_OK)
        return status;

    held_backup backup;
    int loaded = load_backup_reporting(&backup);
    if (loaded < 0)
        return EX_CONFIG;
    if (loaded == 0) {
        report_message("snapshot is required before DNS apply");
        return EX_CONFIG;
    }
    if (strcmp(backup.record.service_id, service_id) != 0 || !CFEqual(backup.record.target_dns, target.get())) {
        report_superseded("apply does not match the durable DNS transaction");
        return EX_TEMPFAIL;
    }
    service_key key;
    if (!open_service_key(service_id, &key)) {
        report_message("could not read macOS DNS state");
        return EX_UNAVAILABLE;
    }
    return install_target(key, backup.record, target.get());
}
