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
    malformed, // root-private, but empty, too large, cut short or not a backup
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

enum class inspection_outcome {
    read,              // RESULT's state is known
    backup_unreadable, // a system call or an allocation failed while reading the backup (errno set)
    store_unreadable,  // the service's entry could not be read from the store
};

// Reads the backup from the open state directory (state_directory_fd) and,
// when there is one, the service's entry in the store, and decides the
// state; changes nothing anywhere. A backup is called unusable only for
// what the tool itself refuses in it, never for a failure that may pass.
// RESULT's state is to be used only when the outcome is read.
inspection_outcome inspect_transaction(inspection *result);

const char *state_name(transaction_state state);
