// The test hooks' state. In production it stays as constant-initialised:
// the fixed directory, no plan, and counts that nobody reads.
#include "platform/linux/dynamic_store_testing.h"

#include "platform/linux/dynamic_store_entries.h"
#include "platform/linux/dynamic_store_hooks.h"

#include <limits.h>
#include <string.h>

namespace {

// Holds the process-wide state behind the store's hooks: the directory in force, the fault plan
// and the call counts. store_call_planned_to_fail advances a kind's count, and the set and copy
// hooks then compare the plan with that count, so they must run after it and before another call
// of their kind.
constexpr char fixed_store_directory[] = "/run/ovrik-dynamic-store";

// An empty string here means no override, so clearing the first byte is enough to bring the fixed
// directory back.
constinit char test_store_directory[PATH_MAX] = {};
constinit dynamic_store_fault_plan plan = {};
constinit dynamic_store_call_counts counts = {};
// While the after-copy callback runs, the store serves "another program".
constinit bool serving_callback = false;

unsigned *count_of(store_call call) {
    switch (call) {
    case store_call::create: return &counts.create;
    case store_call::copy: return &counts.copy;
    case store_call::set: return &counts.set;
    case store_call::remove: return &counts.remove;
    case store_call::list: return &counts.list;
    }
    return &counts.list;
}

const dynamic_store_failure *planned_failure_of(store_call call) {
    switch (call) {
    case store_call::create: return &plan.create;
    case store_call::copy: return &plan.copy;
    case store_call::set: return &plan.set;
    case store_call::remove: return &plan.remove;
    // Listings are counted, but the plan has no failure for them.
    case store_call::list: return nullptr;
    }
    return nullptr;
}

} // namespace

const char *store_directory_path(void) {
    return test_store_directory[0] != '\0' ? test_store_directory : fixed_store_directory;
}

bool store_call_planned_to_fail(store_call call, int *status) {
    if (serving_callback)
        return false;
    // Counted before the plan is consulted, so a failed call uses up its number: with `at` 2, the
    // first call passes, the second fails and the third passes.
    unsigned number = ++*count_of(call);
    const dynamic_store_failure *failure = planned_failure_of(call);
    if (failure == nullptr || failure->at == 0 || failure->at != number)
        return false;
    *status = failure->status;
    return true;
}

bool store_set_keeps_other_value(CFPropertyListRef *kept) {
    if (serving_callback || plan.keep_other_at == 0 || plan.keep_other_at != counts.set)
        return false;
    *kept = plan.kept_value;
    return true;
}

void run_after_copy_hook(SCDynamicStoreRef store, CFStringRef key) {
    if (serving_callback || plan.after_copy == nullptr || plan.after_copy_at != counts.copy)
        return;
    // Set before the callback so that a copy made inside it cannot start the callback again.
    serving_callback = true;
    plan.after_copy(store, key, plan.after_copy_context);
    serving_callback = false;
}

size_t store_transfer_length(size_t length) {
    unsigned number = ++counts.transfers;
    if (serving_callback || plan.short_transfers == 0)
        return length;
    // With short_transfers 3 the limits run 1, 2, 3, 1. Adding 1 keeps the limit above zero, since
    // a zero-byte read would look like end of file.
    size_t limit = 1 + (number - 1) % plan.short_transfers;
    return length < limit ? length : limit;
}

bool dynamic_store_use_root_for_testing(const char *directory) {
    if (directory == nullptr) {
        test_store_directory[0] = '\0';
        return true;
    }
    size_t length = strlen(directory);
    // Equal length is refused too, as the terminator needs the last byte.
    if (length == 0 || length >= sizeof test_store_directory)
        return false;
    memcpy(test_store_directory, directory, length + 1);
    return true;
}

void dynamic_store_install_fault_plan(const dynamic_store_fault_plan *plan_to_use) {
    // Only the struct is copied; kept_value and after_copy_context still point to the caller's
    // objects.
    plan = *plan_to_use;
    counts = {};
}

dynamic_store_call_counts dynamic_store_calls_for_testing(void) { return counts; }

void dynamic_store_clear_hooks_for_testing(void) {
    plan = {};
    counts = {};
    test_store_directory[0] = '\0';
}
