#include "tools/status/transaction_reading.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "cli/file_safety.h"
#include "cli/paths.h"
#include "cli/state_directory.h"
#include "platform/dns_store.h"
#include "storage/backup_file.h"

namespace {

// load_backup says only that a backup cannot be trusted; look again, without
// following a link, to tell one that someone else could have written from
// one of ours that is damaged.
backup_problem classify_unusable_backup() {
    struct stat record;
    if (fstatat(state_directory_fd, BACKUP_FILE_NAME, &record, AT_SYMLINK_NOFOLLOW) != 0 ||
        !is_root_private_file(record))
        return backup_problem::unsafe;
    return backup_problem::malformed;
}

// The order matters when the original is itself the target: the tool then
// treats the transaction as one whose original is in force.
transaction_state classify_reading(const inspection &result) {
    if (reading_matches_original(result.current_exists, result.current.get(), result.backup.original_exists,
                                 result.backup.original_dns))
        return transaction_state::original_in_force;
    if (reading_shows(result.current_exists, result.current.get(), result.backup.target_dns))
        return transaction_state::target_in_force;
    return transaction_state::foreign_configuration;
}

} // namespace

bool inspect_transaction(inspection *result) {
    int loaded = load_backup(&result->backup);
    if (loaded == 0) {
        result->state = transaction_state::no_backup;
        return true;
    }
    if (loaded < 0) {
        result->state = transaction_state::unusable_backup;
        result->problem = classify_unusable_backup();
        return true;
    }
    service_key key;
    CFDictionaryRef value = nullptr;
    if (!open_service_key(result->backup.service_id, &key) ||
        !copy_current_dns(key.session.get(), key.key.get(), &result->current_exists, &value))
        return false;
    result->current = cf_ref<CFDictionaryRef>::adopt(value);
    result->state = classify_reading(*result);
    return true;
}

const char *state_name(transaction_state state) {
    switch (state) {
    case transaction_state::no_backup: return "no backup";
    case transaction_state::original_in_force: return "original in force";
    case transaction_state::target_in_force: return "target in force";
    case transaction_state::foreign_configuration: return "foreign configuration";
    case transaction_state::unusable_backup: return "unsafe or malformed backup";
    }
    return "unknown";
}
