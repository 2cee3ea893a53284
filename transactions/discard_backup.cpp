// discard-backup: ends the transaction by removing the backup, only after two
// readings show that the recorded original is what the store holds. A backup
// whose original is not in force is kept: it is the only record of it.
#include <errno.h>
#include <unistd.h>

#include "cli/exit_status.h"
#include "cli/file_safety.h"
#include "cli/messages.h"
#include "cli/paths.h"
#include "cli/state_directory.h"
#include "platform/os.h"
#include "transactions/actions.h"
#include "transactions/transaction_state.h"

namespace {

int verify_original_in_force(const service_key &key, const backup_envelope &backup) {
    dns_reading current;
    if (!read_dns(key, &current)) {
        report_message("could not verify restored DNS state");
        return EX_UNAVAILABLE;
    }
    if (!matches_original(current, backup)) {
        report_superseded("backup retained because the original DNS dictionary is not active");
        return EX_TEMPFAIL;
    }
    if (!read_dns(key, &current)) {
        report_message("could not recheck restored DNS state");
        return EX_UNAVAILABLE;
    }
    if (!matches_original(current, backup)) {
        report_superseded("backup retained because DNS changed before discard");
        return EX_TEMPFAIL;
    }
    return EX_OK;
}

int remove_backup_file() {
    if (state_directory_fd < 0) {
        report_message("state directory is not open");
        return EX_SOFTWARE;
    }
    if (os.unlinkat(state_directory_fd, BACKUP_FILE_NAME, 0) != 0 && errno != ENOENT) {
        report_errno("could not discard the verified DNS backup");
        return EX_IOERR;
    }
    // Otherwise the removal can be lost on power failure, and the next boot
    // would find a finished transaction still open.
    if (!sync_directory()) {
        report_errno("could not durably record DNS backup removal");
        return EX_IOERR;
    }
    return EX_OK;
}

} // namespace

int action_discard_backup() {
    held_backup backup;
    int loaded = load_backup_reporting(&backup);
    if (loaded <= 0)
        return loaded == 0 ? EX_OK : EX_CONFIG;
    service_key key;
    if (!open_service_key(backup.record.service_id, &key)) {
        report_message("could not verify restored DNS state");
        return EX_UNAVAILABLE;
    }
    int status = verify_original_in_force(key, backup.record);
    return status != EX_OK ? status : remove_backup_file();
}
