#include "transactions/transaction_state.h"

bool read_dns(const service_key &key, dns_reading *reading) {
    CFDictionaryRef value = nullptr;
    bool done = copy_current_dns(key.session.get(), key.key.get(), &reading->exists, &value);
    reading->value = cf_ref<CFDictionaryRef>::adopt(value);
    return done;
}

bool matches_original(const dns_reading &reading, const backup_envelope &backup) {
    return reading_matches_original(reading.exists, reading.value.get(), backup.original_exists, backup.original_dns);
}

bool shows_target(const dns_reading &reading, CFDictionaryRef target) {
    return reading_shows(reading.exists, reading.value.get(), target);
}
