/*
 * Adapts the argument, backup and store layers for the DNS commands: raw dictionaries coming back
 * go into owning references, and readings are unpacked for comparison.
 */
#include "transactions/transaction_state.h"

#include "cli/exit_status.h"
#include "cli/messages.h"
#include "dns/target_dns.h"
#include "storage/backup_file.h"

int take_dns_arguments(int argc, char **argv, char (&service_id)[SERVICE_ID_SIZE], cf_ref<CFDictionaryRef> *target) {
    CFDictionaryRef value = nullptr;
    int status = validate_dns_arguments(argc, argv, service_id, &value);
    *target = cf_ref<CFDictionaryRef>::adopt(value);
    return status;
}

int load_backup_reporting(held_backup *backup) {
    int loaded = load_backup(&backup->record);
    // Zero, no backup, passes silently because callers judge it differently: apply fails, restore
    // and discard succeed.
    if (loaded < 0)
        report_message("the durable DNS backup is unsafe or malformed");
    return loaded;
}

bool read_dns(const service_key &key, dns_reading *reading) {
    CFDictionaryRef value = nullptr;
    bool done = copy_current_dns(key.session.get(), key.key.get(), &reading->exists, &value);
    // Runs on failure too, so a reading reused for a recheck never keeps the earlier dictionary.
    reading->value = cf_ref<CFDictionaryRef>::adopt(value);
    return done;
}

bool matches_original(const dns_reading &reading, const backup_envelope &backup) {
    return reading_matches_original(reading.exists, reading.value.get(), backup.original_exists, backup.original_dns);
}

// Apply passes the backup's target before writing and the arguments' target afterwards, having
// found them equal.
bool shows_target(const dns_reading &reading, CFDictionaryRef target) {
    return reading_shows(reading.exists, reading.value.get(), target);
}
