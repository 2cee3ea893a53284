// The backup's content: one dictionary recording which service the
// transaction belongs to, the service's DNS dictionary before it (or that it
// had none) and the target the transaction installs.
#pragma once

#include "dns/service_id.h"
#include "platform/frameworks.h"

// A decoded backup. After a successful decode it owns one reference to each
// dictionary it names; the holder releases original_dns (when not none) and
// target_dns once. A failed decode leaves it owning nothing.
struct backup_envelope {
    char service_id[SERVICE_ID_SIZE];
    bool original_exists;
    CFDictionaryRef original_dns;
    CFDictionaryRef target_dns;
};

// Builds the envelope for a new backup. ORIGINAL is the service's current
// DNS dictionary, or none when it has no entry. Returns a new dictionary the
// caller owns, or none when TARGET is not a valid target, ORIGINAL is not a
// dictionary, or a value cannot be made.
CFDictionaryRef create_backup_envelope(const char (&service_id)[SERVICE_ID_SIZE], CFDictionaryRef target,
                                       CFDictionaryRef original);

// Accepts ROOT only when it has exactly the shape create_backup_envelope
// builds around a valid target, and fills RECORD. False when any rule fails;
// prints nothing, sets no errno. RECORD is untouched when ROOT is not a
// dictionary.
bool decode_backup_envelope(CFTypeRef root, backup_envelope *record);

// Releases what a successfully decoded record owns and clears it.
void release_backup_envelope(backup_envelope *record);
