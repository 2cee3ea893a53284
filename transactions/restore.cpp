// restore: puts the recorded original back (or removes the entry when the
// service had none), only while the store still shows this transaction's
// target, on the first reading and again immediately before the write, so
// that a newer configuration is never replaced by an old snapshot.
#include "cli/exit_status.h"
#include "cli/messages.h"
#include "transactions/actions.h"
#include "transactions/transaction_state.h"

namespace {

constexpr const char NEWER_CONFIGURATION[] = "a newer DNS dictionary was preserved instead of replaying an old snapshot";

int put_original_back(const service_key &key, const backup_envelope &backup) {
    dns_reading current;
    if (!read_dns(key, &current)) {
        report_message("could not read macOS DNS state");
        return EX_UNAVAILABLE;
    }
    if (matches_original(current, backup))
        return EX_OK;
    if (!shows_target(current, backup.target_dns)) {
        report_superseded(NEWER_CONFIGURATION);
        return EX_TEMPFAIL;
    }
    if (!read_dns(key, &current)) {
        report_message("could not recheck macOS DNS state");
        return EX_UNAVAILABLE;
    }
    if (!shows_target(current, backup.target_dns)) {
        report_superseded("the DNS dictionary changed immediately before restore");
        return EX_TEMPFAIL;
    }
    if (!set_dns_value(key.session.get(), key.key.get(), backup.original_exists, backup.original_dns)) {
        report_message("macOS rejected the original DNS dictionary");
        return EX_UNAVAILABLE;
    }
    if (!read_dns(key, &current) || !matches_original(current, backup)) {
        report_message("original DNS restoration did not verify");
        return EX_UNAVAILABLE;
    }
    return EX_OK;
}

} // namespace

int action_restore() {
    held_backup backup;
    int loaded = load_backup_reporting(&backup);
    if (loaded <= 0)
        return loaded == 0 ? EX_OK : EX_CONFIG;
    service_key key;
    if (!open_service_key(backup.record.service_id, &key)) {
        report_message("could not read macOS DNS state");
        return EX_UNAVAILABLE;
    }
    return put_original_back(key, backup.record);
}
