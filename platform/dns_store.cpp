#include "platform/dns_store.h"

namespace {

// After a copy gave none: the key is absent (no error) or the read failed.
bool store_reports_absent() {
    int status = SCError();
    return status == kSCStatusOK || status == kSCStatusNoKey;
}

} // namespace

bool open_service_key(const char (&service_id)[SERVICE_ID_SIZE], service_key *key) {
    key->session = cf_ref<SCDynamicStoreRef>::adopt(
        SCDynamicStoreCreate(kCFAllocatorDefault, CFSTR("com.ovrik.vpn.dnsctl"), nullptr, nullptr));
    auto id = cf_ref<CFStringRef>::adopt(CFStringCreateWithCString(kCFAllocatorDefault, service_id, kCFStringEncodingUTF8));
    if (!id)
        return false;
    key->key = cf_ref<CFStringRef>::adopt(
        CFStringCreateWithFormat(kCFAllocatorDefault, nullptr, CFSTR("Setup:/Network/Service/%@/DNS"), id.get()));
    return key->key && key->session;
}

bool copy_current_dns(SCDynamicStoreRef session, CFStringRef key, bool *exists, CFDictionaryRef *value) {
    *exists = false;
    *value = nullptr;
    auto current = cf_ref<CFPropertyListRef>::adopt(SCDynamicStoreCopyValue(session, key));
    if (!current)
        return store_reports_absent();
    if (CFGetTypeID(current.get()) != CFDictionaryGetTypeID())
        return false;
    *exists = true;
    *value = static_cast<CFDictionaryRef>(current.release());
    return true;
}

bool set_dns_value(SCDynamicStoreRef session, CFStringRef key, bool original_exists, CFDictionaryRef original) {
    if (original_exists)
        return original != nullptr && SCDynamicStoreSetValue(session, key, original);
    auto current = cf_ref<CFPropertyListRef>::adopt(SCDynamicStoreCopyValue(session, key));
    if (!current)
        return store_reports_absent();
    // "No such key" means another program removed the entry since the
    // reading above: the store already holds what was wanted, and the
    // caller's read-back judges it as it judges any other change.
    return SCDynamicStoreRemoveValue(session, key) || SCError() == kSCStatusNoKey;
}

bool reading_matches_original(bool exists, CFDictionaryRef value, bool original_exists, CFDictionaryRef original) {
    if (!original_exists)
        return !exists;
    return exists && original != nullptr && CFEqual(value, original);
}

bool reading_shows(bool exists, CFDictionaryRef value, CFDictionaryRef target) {
    return exists && CFEqual(value, target);
}
