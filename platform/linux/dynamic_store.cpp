// The dynamic store operations over the store's files: values travel as
// binary property lists, so that what a reader gets back is deep-equal to
// what was set, whichever process set it.
#include "platform/linux/systemconfiguration.h"

#include "platform/linux/cf_object.h"
#include "platform/linux/dynamic_store_entries.h"
#include "platform/linux/dynamic_store_hooks.h"
#include "platform/linux/dynamic_store_session.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace {

constinit int last_status = kSCStatusOK;

// Every public call ends through one of these, so that SCError always
// describes the call that came last.
bool succeed() {
    last_status = kSCStatusOK;
    return true;
}

bool fail(int status) {
    last_status = status;
    return false;
}

// An absent directory or entry means an absent key; anything else that
// stops a read or a write is the store failing.
int status_of_errno(int error) { return error == ENOENT ? kSCStatusNoKey : kSCStatusFailed; }

// Writes the entry name of `key` into `name` (NAME_MAX + 1 bytes). False
// for anything that is not a non-empty string short enough to name a file.
bool entry_name_of(CFStringRef key, char *name) {
    if (key == nullptr || CFGetTypeID(key) != CFStringGetTypeID())
        return false;
    size_t length = 0;
    const char *text = ovrik_cf_string_utf8(key, &length);
    return text != nullptr && encode_entry_name(text, length, name);
}

// The binary property list of `value`, or none when it is not one.
CFDataRef copy_serialised(CFPropertyListRef value) {
    CFErrorRef error = nullptr;
    CFDataRef data = CFPropertyListCreateData(kCFAllocatorDefault, value, kCFPropertyListBinaryFormat_v1_0, 0, &error);
    if (error != nullptr)
        CFRelease(error);
    return data;
}

// Parsed straight from the bytes read: a data value would only copy them.
CFPropertyListRef copy_parsed(const uint8_t *bytes, size_t length) { return cf_bplist_read(bytes, length); }

// The value at `key` as a new reference, or none with the status set.
CFPropertyListRef copy_entry(SCDynamicStoreRef store, CFStringRef key) {
    char name[NAME_MAX + 1];
    if (store == nullptr || !entry_name_of(key, name)) {
        fail(kSCStatusInvalidArgument);
        return nullptr;
    }
    int dir_fd = open_store_directory();
    if (dir_fd < 0) {
        fail(status_of_errno(errno));
        return nullptr;
    }
    uint8_t *bytes = nullptr;
    size_t length = 0;
    bool read = read_store_entry(dir_fd, name, &bytes, &length);
    int read_error = errno;
    close(dir_fd);
    if (!read) {
        fail(status_of_errno(read_error));
        return nullptr;
    }
    CFPropertyListRef value = copy_parsed(bytes, length);
    free(bytes);
    // Bytes that do not parse are damage, not absence.
    if (value == nullptr)
        fail(kSCStatusFailed);
    else
        succeed();
    return value;
}

bool store_entry(SCDynamicStoreRef store, CFStringRef key, CFPropertyListRef value) {
    char name[NAME_MAX + 1];
    if (store == nullptr || value == nullptr || !entry_name_of(key, name))
        return fail(kSCStatusInvalidArgument);
    if (geteuid() != 0)
        return fail(kSCStatusAccessError);
    CFDataRef data = copy_serialised(value);
    if (data == nullptr)
        return fail(kSCStatusInvalidArgument);
    size_t length = static_cast<size_t>(CFDataGetLength(data));
    // Refused here, or every later read of the key would fail.
    if (length > store_max_value_bytes) {
        CFRelease(data);
        return fail(kSCStatusInvalidArgument);
    }
    int dir_fd = open_or_create_store_directory();
    bool stored = dir_fd >= 0 && replace_store_entry(dir_fd, name, CFDataGetBytePtr(data), length);
    if (dir_fd >= 0)
        close(dir_fd);
    CFRelease(data);
    return stored ? succeed() : fail(kSCStatusFailed);
}

bool remove_entry(SCDynamicStoreRef store, CFStringRef key) {
    char name[NAME_MAX + 1];
    if (store == nullptr || !entry_name_of(key, name))
        return fail(kSCStatusInvalidArgument);
    if (geteuid() != 0)
        return fail(kSCStatusAccessError);
    int dir_fd = open_store_directory();
    if (dir_fd < 0)
        return fail(status_of_errno(errno));
    bool removed = remove_store_entry(dir_fd, name);
    int remove_error = errno;
    close(dir_fd);
    return removed ? succeed() : fail(status_of_errno(remove_error));
}

bool append_key(const char *key, size_t, void *context) {
    CFStringRef string = CFStringCreateWithCString(kCFAllocatorDefault, key, kCFStringEncodingUTF8);
    // A name that decodes to no UTF-8 string is no key anyone can ask for.
    if (string == nullptr)
        return true;
    CFArrayAppendValue(static_cast<CFMutableArrayRef>(context), string);
    CFRelease(string);
    return true;
}

bool is_match_all_pattern(CFStringRef pattern) {
    if (pattern == nullptr || CFGetTypeID(pattern) != CFStringGetTypeID())
        return false;
    size_t length = 0;
    const char *text = ovrik_cf_string_utf8(pattern, &length);
    return text != nullptr && length == 2 && memcmp(text, ".*", 2) == 0;
}

// Appends every key to `keys`. An absent store has no keys.
bool collect_keys(CFMutableArrayRef keys) {
    int dir_fd = open_store_directory();
    if (dir_fd < 0)
        return errno == ENOENT ? succeed() : fail(kSCStatusFailed);
    bool listed = for_each_store_key(dir_fd, append_key, keys);
    close(dir_fd);
    return listed ? succeed() : fail(kSCStatusFailed);
}

} // namespace

SCDynamicStoreRef SCDynamicStoreCreate(CFAllocatorRef, CFStringRef, SCDynamicStoreCallBack callout,
                                       SCDynamicStoreContext *context) {
    int planned = 0;
    if (store_call_planned_to_fail(store_call::create, &planned)) {
        fail(planned);
        return nullptr;
    }
    // Notifications are not offered; accepting a callout would promise them.
    if (callout != nullptr || context != nullptr) {
        fail(kSCStatusInvalidArgument);
        return nullptr;
    }
    SCDynamicStoreRef session = create_store_session();
    if (session == nullptr)
        fail(kSCStatusFailed);
    else
        succeed();
    return session;
}

CFPropertyListRef SCDynamicStoreCopyValue(SCDynamicStoreRef store, CFStringRef key) {
    int planned = 0;
    CFPropertyListRef value = nullptr;
    if (store_call_planned_to_fail(store_call::copy, &planned))
        fail(planned);
    else
        value = copy_entry(store, key);
    int status = last_status;
    run_after_copy_hook(store, key);
    last_status = status;
    return value;
}

Boolean SCDynamicStoreSetValue(SCDynamicStoreRef store, CFStringRef key, CFPropertyListRef value) {
    int planned = 0;
    if (store_call_planned_to_fail(store_call::set, &planned))
        return fail(planned);
    CFPropertyListRef kept = nullptr;
    if (!store_set_keeps_other_value(&kept))
        return store_entry(store, key, value);
    if (kept != nullptr)
        return store_entry(store, key, kept);
    // Keeping nothing: the key ends up absent, whatever was there before.
    if (!remove_entry(store, key) && last_status != kSCStatusNoKey)
        return false;
    return succeed();
}

Boolean SCDynamicStoreRemoveValue(SCDynamicStoreRef store, CFStringRef key) {
    int planned = 0;
    if (store_call_planned_to_fail(store_call::remove, &planned))
        return fail(planned);
    return remove_entry(store, key);
}

CFArrayRef SCDynamicStoreCopyKeyList(SCDynamicStoreRef store, CFStringRef pattern) {
    int planned = 0;
    if (store_call_planned_to_fail(store_call::list, &planned)) {
        fail(planned);
        return nullptr;
    }
    if (store == nullptr || !is_match_all_pattern(pattern)) {
        fail(kSCStatusInvalidArgument);
        return nullptr;
    }
    CFMutableArrayRef keys = CFArrayCreateMutable(kCFAllocatorDefault, 0, &kCFTypeArrayCallBacks);
    if (keys == nullptr) {
        fail(kSCStatusFailed);
        return nullptr;
    }
    if (!collect_keys(keys)) {
        CFRelease(keys);
        return nullptr;
    }
    return keys;
}

int SCError(void) { return last_status; }
