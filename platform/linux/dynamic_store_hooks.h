// How the dynamic store consults the test hooks of dynamic_store_testing.h.
// Internal to the store substitute. With no plan installed, as in every
// production run, each of these only counts and changes nothing.
#pragma once

#include <stddef.h>

#include "platform/linux/systemconfiguration.h"

enum class store_call { create, copy, set, remove, list };

// Counts one call of this kind. True when the plan makes this call fail:
// the caller then does nothing else and reports `*status`.
bool store_call_planned_to_fail(store_call call, int *status);

// For the set that was counted last: true when the plan makes it store
// `*kept` (lent; none means remove the key) instead of the given value.
bool store_set_keeps_other_value(CFPropertyListRef *kept);

// For the copy that was counted last: runs the plan's after-copy callback
// when this is the planned copy. Store calls inside the callback are neither
// counted nor faulted. The caller restores its own status afterwards.
void run_after_copy_hook(SCDynamicStoreRef store, CFStringRef key);

// Counts one read or write of an entry file and returns how many of its
// `length` bytes it may ask for: all of them unless the plan shortens
// transfers.
size_t store_transfer_length(size_t length);
