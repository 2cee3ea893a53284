// snapshot: opens a transaction by recording the service's DNS dictionary
// (or its absence) and the target in a durable backup, before anything in the
// store changes. Never writes to the store; with a backup in place it writes
// nothing, only confirms that the backup and the store still belong to this
// transaction and that the backup's entry is on stable storage.
#include <errno.h>
#include <string.h>

#include "cli/exit_status.h"
#include "cli/file_safety.h"
#include "cli/messages.h"
#include "storage/backup_file.h"
#include "transactions/actions.h"
#include "transactions/transaction_state.h"

namespace {

constexpr const char OWNED_ELSEWHERE[] = "another DNS transaction already owns the backup";
constexpr const char SNAPSHOT_FAILED[] = "could not durably snapshot the original DNS dictionary";

// EX_OK when the backup belongs to this transaction and is durable; else
// the status of the one message written.
int confirm_existing_backup(const backup_envelope &backup, const char *service_id, CFDictionaryRef target,
                            const dns_reading &current) {
    if (strcmp(backup.service_id, service_id) != 0 || !CFEqual(backup.target_dns, target)) {
        report_superseded(OWNED_ELSEWHERE);
        return EX_TEMPFAIL;
    }
    // Either the original is still in force, or apply has already run.
    if (!matches_original(current, backup) && !shows_target(current, backup.target_dns)) {
        report_superseded("the current DNS dictionary belongs to a newer configuration");
        return EX_TEMPFAIL;
    }
    // An earlier run may have renamed the backup into place and then failed
    // to sync the directory (a passing 74, after which the caller runs
    // snapshot again). The sync at start-up does not cover a run that did so
    // while this one waited for the lock. The next run's start-up sync would
    // make the entry durable before apply writes, but this 0 promises a
    // durable record now, whatever the caller runs next. The file's content
    // needs no sync here: the only writer forced it to disk before the
    // rename, so the content is durable wherever the name is.
    if (!sync_directory()) {
        report_errno(SNAPSHOT_FAILED);
        return EX_IOERR;
    }
    return EX_OK;
}

int write_new_backup(const char (&service_id)[SERVICE_ID_SIZE], CFDictionaryRef target, const dns_reading &current) {
    auto envelope = cf_ref<CFDictionaryRef>::adopt(create_backup_envelope(service_id, target, current.value.get()));
    if (!envelope) {
        // Both inputs passed the same checks already; only memory is left.
        errno = ENOMEM;
    } else if (durable_write_backup(envelope.get())) {
        return EX_OK;
    }
    if (errno == EEXIST) {
        report_superseded("another DNS transaction created the backup");
        return EX_TEMPFAIL;
    }
    report_errno(SNAPSHOT_FAILED);
    return EX_IOERR;
}

} // namespace

int action_snapshot(int argc, char **argv) {
    char service_id[SERVICE_ID_SIZE];
    cf_ref<CFDictionaryRef> target;
    int status = take_dns_arguments(argc, argv, service_id, &target);
    if (status != EX_OK)
        return status;

    held_backup backup;
    int loaded = load_backup_reporting(&backup);
    if (loaded < 0)
        return EX_CONFIG;
    // Read before the backup's contents are judged: a store that cannot be
    // read answers 69 whoever owns the backup.
    service_key key;
    dns_reading current;
    if (!open_service_key(service_id, &key) || !read_dns(key, &current)) {
        report_message("could not read macOS DNS state");
        return EX_UNAVAILABLE;
    }
    if (loaded == 1)
        return confirm_existing_backup(backup.record, service_id, target.get(), current);
    return write_new_backup(service_id, target.get(), current);
}
