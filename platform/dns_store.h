// The service's DNS entry in the dynamic store, as every DNS command sees it.
#pragma once

#include "dns/service_id.h"
#include "platform/cf_ref.h"

// One command's store session and the service's DNS key. Both none when the
// key could not be opened.
struct service_key {
    cf_ref<SCDynamicStoreRef> session;
    cf_ref<CFStringRef> key;
};

// Opens a session (first) and formats "Setup:/Network/Service/ID/DNS".
// False when the UUID string, the key or the session cannot be made; the
// caller reports that as a failed read. Whatever was made is released by
// KEY's owner.
bool open_service_key(const char (&service_id)[SERVICE_ID_SIZE], service_key *key);

// One reading of the entry. *EXISTS tells a dictionary (in *VALUE, owned by
// the caller) from an absent key. False, with nothing handed out, when the
// store fails or holds something that is not a dictionary.
bool copy_current_dns(SCDynamicStoreRef session, CFStringRef key, bool *exists, CFDictionaryRef *value);

// Puts the key back in its original state: ORIGINAL set when
// ORIGINAL_EXISTS, else no entry at all (a key already absent, or removed
// by someone else before the removal, counts). True when the store took
// the change; only the caller's read-back tells what it then holds.
bool set_dns_value(SCDynamicStoreRef session, CFStringRef key, bool original_exists, CFDictionaryRef original);

// A reading (EXISTS, VALUE) matches the original: absence matches absence,
// and a present entry matches only an original deep-equal to it.
bool reading_matches_original(bool exists, CFDictionaryRef value, bool original_exists, CFDictionaryRef original);

// A reading shows TARGET: present and deep-equal to it.
bool reading_shows(bool exists, CFDictionaryRef value, CFDictionaryRef target);
