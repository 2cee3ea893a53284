// The dynamic store for builds without Apple's SystemConfiguration.
//
// A system-wide table of property-list values under string keys, shared by
// every process on the machine. It lives in a root-owned directory under /run
// so that, like the real store, it starts empty at each boot. Each key is one
// file whose content is replaced by an atomic rename, so a reader sees either
// the old or the new value and never a torn one. Only root may change it.
#pragma once

#include "corefoundation.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef const struct ovrik_dynamic_store *SCDynamicStoreRef;
typedef struct {
    CFIndex version;
    void *info;
    const void *(*retain)(const void *info);
    void (*release)(const void *info);
    CFStringRef (*copyDescription)(const void *info);
} SCDynamicStoreContext;
typedef void (*SCDynamicStoreCallBack)(SCDynamicStoreRef store, CFArrayRef changed_keys, void *info);

// Apple's numbers for every status this substitute defines.
enum {
    kSCStatusOK = 0,
    kSCStatusFailed = 1001,
    kSCStatusInvalidArgument = 1002,
    kSCStatusAccessError = 1003,
    kSCStatusNoKey = 1004,
    kSCStatusNoStoreServer = 2002,
};

// A session is a CoreFoundation value: the caller releases it with CFRelease.
// Change notifications are not offered; callout and context must be none.
SCDynamicStoreRef SCDynamicStoreCreate(CFAllocatorRef allocator, CFStringRef name,
                                       SCDynamicStoreCallBack callout, SCDynamicStoreContext *context);
// A new value, or none; after none, SCError() tells an absent key
// (kSCStatusNoKey) from a failure (any other status).
CFPropertyListRef SCDynamicStoreCopyValue(SCDynamicStoreRef store, CFStringRef key);
Boolean SCDynamicStoreSetValue(SCDynamicStoreRef store, CFStringRef key, CFPropertyListRef value);
// False with kSCStatusNoKey when no value was there to remove.
Boolean SCDynamicStoreRemoveValue(SCDynamicStoreRef store, CFStringRef key);
// The keys present, as an array of strings. Only the pattern ".*" is
// understood; the tool never lists keys, the inspector does.
CFArrayRef SCDynamicStoreCopyKeyList(SCDynamicStoreRef store, CFStringRef pattern);
// Status of the last store operation of this process.
int SCError(void);

#ifdef __cplusplus
}
#endif
