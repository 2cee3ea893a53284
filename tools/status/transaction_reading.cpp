#include "tools/status/transaction_reading.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "cli/file_safety.h"
#include "cli/paths.h"
#include "cli/state_directory.h"
#include "platform/dns_store.h"
#include "storage/backup_file.h"

namespace {

// The reader could not read the name it opens. Look again, without
// following a link, at what lies there: an entry that is plainly not a
// file the tool writes (a socket, say, which cannot even be opened) is an
// unsafe backup; otherwise the failure passes and says nothing about the
// file. Keeps errno as the reader left it when the failure passes.
bool entry_is_unsafe() {
    int cause = errno;
    struct stat record;
    bool unsafe = fstatat(state_directory_fd, BACKUP_FILE_NAME, &record, AT_SYMLINK_NOFOLLOW) == 0 &&
                  !is_root_private_file(record);
    errno = cause;
    return unsafe;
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

inspection_outcome inspect_transaction(inspection *result) {
    switch (read_backup(&result->backup)) {
    case backup_reading::absent:
        result->state = transaction_state::no_backup;
        return inspection_outcome::read;
    case backup_reading::unsafe:
        result->state = transaction_state::unusable_backup;
        result->problem = backup_problem::unsafe;
        return inspection_outcome::read;
    case backup_reading::malformed:
        result->state = transaction_state::unusable_backup;
        result->problem = backup_problem::malformed;
        return inspection_outcome::read;
    case backup_reading::failed:
        if (!entry_is_unsafe())
            return inspection_outcome::backup_unreadable;
        result->state = transaction_state::unusable_backup;
        result->problem = backup_problem::unsafe;
        return inspection_outcome::read;
    case backup_reading::valid: break;
    }
    service_key key;
    CFDictionaryRef value = nullptr;
    if (!open_service_key(result->backup.service_id, &key) ||
        !copy_current_dns(key.session.get(), key.key.get(), &result->current_exists, &value))
        return inspection_outcome::store_unreadable;
    result->current = cf_ref<CFDictionaryRef>::adopt(value);
    result->state = classify_reading(*result);
    return inspection_outcome::read;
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
