// Hooks through which unit tests steer the dynamic store of their own
// process: where it lives, which calls misbehave, and how many calls of each
// kind were made. Only unit tests call these; nothing in a production binary
// does, and no input or environment variable reaches them.
#pragma once

#include "platform/linux/systemconfiguration.h"

// One planned failure: the call of a kind whose number (counted from 1 since
// the plan was installed) is `at` does nothing but leave `status` for SCError
// and report failure. `at` 0 plans nothing.
struct dynamic_store_failure {
    unsigned at;
    int status;
};

// What the store does differently while the plan is installed. Every member
// left zero changes nothing, so a plan names only what a test needs.
struct dynamic_store_fault_plan {
    // SCDynamicStoreCreate gives none.
    dynamic_store_failure create;
    // SCDynamicStoreCopyValue gives none: kSCStatusNoKey (or 0) makes the key
    // look absent, any other status a failed read.
    dynamic_store_failure copy;
    // SCDynamicStoreSetValue / SCDynamicStoreRemoveValue give false and leave
    // the store as it was.
    dynamic_store_failure set;
    dynamic_store_failure remove;
    // The set numbered `keep_other_at` stores `kept_value` instead of the value
    // it was given (none: removes the key) and still reports success, as a
    // store that changed its mind would. Borrowed: the test keeps it alive
    // while the plan is installed.
    unsigned keep_other_at;
    CFPropertyListRef kept_value;
    // Runs once the copy numbered `after_copy_at` has its result and before
    // its caller gets it, with that copy's session and key: the place for
    // "another program" to change the key between two readings. Store calls
    // made inside it are that other program's: they are not counted, no
    // planned fault touches them, and SCError is put back afterwards.
    unsigned after_copy_at;
    void (*after_copy)(SCDynamicStoreRef store, CFStringRef key, void *context);
    void *after_copy_context;
    // Each read or write of an entry file moves at most 1, 2, ...
    // `short_transfers` bytes in turn, as the system may, so that every loop
    // that must move a whole value meets partial transfers at every split.
    unsigned short_transfers;
};

// Calls made since the plan was installed or the hooks were cleared,
// including calls that a planned fault ended.
struct dynamic_store_call_counts {
    unsigned create;
    unsigned copy;
    unsigned set;
    unsigned remove;
    unsigned list;
    // Reads and writes of entry files, each part of a partial transfer
    // included.
    unsigned transfers;
};

// Makes the store live in `directory` (a path of at most PATH_MAX - 1
// bytes, copied) instead of its fixed place under /run, so that tests never
// touch the machine's real store. The store directory itself is created on
// the first write as usual; its parent must exist. False, with nothing
// changed, when the path is too long; none puts the fixed place back.
bool dynamic_store_use_root_for_testing(const char *directory);

// Installs a copy of the plan and restarts the call counts.
void dynamic_store_install_fault_plan(const dynamic_store_fault_plan *plan);

dynamic_store_call_counts dynamic_store_calls_for_testing(void);

// Clears every hook: no plan, counts zero, the fixed store directory.
void dynamic_store_clear_hooks_for_testing(void);
