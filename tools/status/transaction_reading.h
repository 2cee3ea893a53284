// Which state of a DNS transaction the machine is in, read from the backup
// and the service's store entry exactly as the tool itself reads them.
#pragma once

#include "platform/cf_ref.h"
#include "storage/backup_envelope.h"

enum class transaction_state : char {
    no_backup = 'A',
    original_in_force = 'B',
    target_in_force = 'C',
    foreign_configuration = 'D',
    unusable_backup = 'E',
};

// Why a backup is unusable. quarantine-backup moves a malformed backup aside
// but refuses an unsafe one, so the difference decides what to do next.
enum class backup_problem {
    none,
    unsafe,    // not a root-private regular file
    malformed, // root-private, but empty, too large, unreadable or not a backup
};

struct inspection {
    transaction_state state = transaction_state::no_backup;
    backup_problem problem = backup_problem::none;
    // Filled in states B, C and D; owns its dictionaries.
    backup_envelope backup{};
    bool current_exists = false;
    cf_ref<CFDictionaryRef> current;

    inspection() = default;
    inspection(const inspection &) = delete;
    inspection &operator=(const inspection &) = delete;
    ~inspection() { release_backup_envelope(&backup); }
};

// Reads the backup from the open state directory (state_directory_fd) with
// load_backup and, when there is one, the service's entry in the store, and
// decides the state; changes nothing anywhere. True with RESULT filled;
// false when the store could not be read, and RESULT's state is then not
// to be used.
bool inspect_transaction(inspection *result);

const char *state_name(transaction_state state);
