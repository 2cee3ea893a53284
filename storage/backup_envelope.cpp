/*
 * Builds the property-list dictionary stored as a backup and takes it apart again. Creation checks
 * its inputs, then fills a new dictionary; decoding demands the same keys, types and version,
 * copying out the identifier and flag as it goes. Dictionary references are taken only after the
 * last check, so a refused record has nothing to release. Both directions share the format version
 * and the target validation, so a change to either side's shape must be made to the other.
 */
#include "storage/backup_envelope.h"

#include <string.h>

#include "dns/target_dns.h"
#include "platform/cf_ref.h"

namespace {

// Decoding compares for equality, so raising this makes every backup already on disk read as
// malformed.
constexpr int FORMAT_VERSION = 1;
// The stored identifier is read into a buffer larger than any valid one, so
// that an overlong text is told apart from one that merely fails the check.
constexpr CFIndex STORED_ID_BUFFER = 128;

// The null test comes first because CFGetTypeID must not be given null; lookups of absent keys can
// therefore be passed in directly.
bool is_kind(CFTypeRef value, CFTypeID kind) { return value != nullptr && CFGetTypeID(value) == kind; }

// CFNumberGetValue returns false for a lossy conversion, so 1.5 is refused rather than cut to 1.
bool has_format_version(CFDictionaryRef root) {
    CFTypeRef version = CFDictionaryGetValue(root, CFSTR("FormatVersion"));
    int number = 0;
    return is_kind(version, CFNumberGetTypeID()) &&
           CFNumberGetValue(static_cast<CFNumberRef>(version), kCFNumberIntType, &number) && number == FORMAT_VERSION;
}

// The stored identifier must already be canonical: a backup is only ever
// written from the canonical form, so anything else was not written by us.
bool read_service_id(CFDictionaryRef root, char (&service_id)[SERVICE_ID_SIZE]) {
    CFTypeRef value = CFDictionaryGetValue(root, CFSTR("ServiceID"));
    char stored[STORED_ID_BUFFER];
    if (!is_kind(value, CFStringGetTypeID()) ||
        !CFStringGetCString(static_cast<CFStringRef>(value), stored, sizeof stored, kCFStringEncodingUTF8) ||
        strlen(stored) != SERVICE_ID_SIZE - 1)
        return false;
    // On a mismatch service_id has already been written, so only the result tells whether it
    // counts.
    return normalize_service_id(stored, service_id) && strcmp(stored, service_id) == 0;
}

bool read_original_exists(CFDictionaryRef root, bool *original_exists) {
    CFTypeRef value = CFDictionaryGetValue(root, CFSTR("OriginalExists"));
    // The two CFBoolean values are singletons, so comparing pointers checks type and value at
    // once; a missing key or the number 1 is refused.
    if (value == kCFBooleanTrue)
        *original_exists = true;
    else if (value == kCFBooleanFalse)
        *original_exists = false;
    else
        return false;
    return true;
}

} // namespace

CFDictionaryRef create_backup_envelope(const char (&service_id)[SERVICE_ID_SIZE], CFDictionaryRef target,
                                       CFDictionaryRef original) {
    if (target == nullptr || !validate_target_dns(target))
        return nullptr;
    if (original != nullptr && !is_kind(original, CFDictionaryGetTypeID()))
        return nullptr;
    int format_version = FORMAT_VERSION;
    // These callbacks make the dictionary retain what is set in it: the local references can be
    // dropped on return, and target and original stay the caller's.
    auto envelope = cf_ref<CFMutableDictionaryRef>::adopt(CFDictionaryCreateMutable(
        kCFAllocatorDefault, original ? 5 : 4, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
    auto id = cf_ref<CFStringRef>::adopt(CFStringCreateWithCString(kCFAllocatorDefault, service_id, kCFStringEncodingUTF8));
    auto version = cf_ref<CFNumberRef>::adopt(CFNumberCreate(kCFAllocatorDefault, kCFNumberIntType, &format_version));
    // Tested before the first set, since a null value must not reach CFDictionarySetValue.
    if (!envelope || !id || !version)
        return nullptr;
    CFDictionarySetValue(envelope.get(), CFSTR("FormatVersion"), version.get());
    CFDictionarySetValue(envelope.get(), CFSTR("ServiceID"), id.get());
    CFDictionarySetValue(envelope.get(), CFSTR("OriginalExists"), original ? kCFBooleanTrue : kCFBooleanFalse);
    if (original)
        CFDictionarySetValue(envelope.get(), CFSTR("OriginalDNS"), original);
    CFDictionarySetValue(envelope.get(), CFSTR("TargetDNS"), target);
    return envelope.release();
}

bool decode_backup_envelope(CFTypeRef root_value, backup_envelope *record) {
    if (!is_kind(root_value, CFDictionaryGetTypeID()))
        return false;
    CFDictionaryRef root = static_cast<CFDictionaryRef>(root_value);
    // Cleared before any check can fail, so that a refusal leaves null pointers instead of
    // whatever the caller's record held.
    memset(record->service_id, 0, sizeof record->service_id);
    record->original_exists = false;
    record->original_dns = nullptr;
    record->target_dns = nullptr;

    if (!has_format_version(root) || !read_service_id(root, record->service_id) ||
        !read_original_exists(root, &record->original_exists))
        return false;
    // Borrowed from root, and valid only as long as it keeps them.
    CFTypeRef original = CFDictionaryGetValue(root, CFSTR("OriginalDNS"));
    CFTypeRef target = CFDictionaryGetValue(root, CFSTR("TargetDNS"));
    // With the checks below, the count admits no key beyond the five known.
    if (CFDictionaryGetCount(root) != (record->original_exists ? 5 : 4))
        return false;
    // The flag and the key must agree. With the flag false, four keys of which one is unknown pass
    // the count, but then TargetDNS is missing and the next check refuses them.
    if (record->original_exists ? !is_kind(original, CFDictionaryGetTypeID()) : original != nullptr)
        return false;
    if (!is_kind(target, CFDictionaryGetTypeID()) || !validate_target_dns(target))
        return false;

    // Retained because the record outlives root, which read_open_backup drops on returning.
    if (record->original_exists)
        record->original_dns = static_cast<CFDictionaryRef>(CFRetain(original));
    record->target_dns = static_cast<CFDictionaryRef>(CFRetain(target));
    return true;
}

// The null tests matter even after a good decode, as original_dns is null when the service had no
// entry. Nulling both pointers makes a second call harmless.
void release_backup_envelope(backup_envelope *record) {
    if (record->original_dns)
        CFRelease(record->original_dns);
    if (record->target_dns)
        CFRelease(record->target_dns);
    record->original_dns = nullptr;
    record->target_dns = nullptr;
}
