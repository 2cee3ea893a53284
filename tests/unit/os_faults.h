// Staged system-call faults for unit tests: every entry of the os table is
// wrapped so that a test can make the Nth call of one operation fail with a
// chosen errno, or be interrupted a number of times first, can make reads
// and writes move only a few bytes at a time, and can count the calls made.
// Where a fault cannot be staged on a real file system (a failing fsync, an
// interrupted flock, a short write to a regular file), this is how it is
// reached.
#pragma once

#include <stdint.h>

#include <gtest/gtest.h>

#include "platform/os.h"

struct fault_plan {
    int calls = 0;        // calls seen so far, interruptions included
    int fail_at = 0;      // 1-based call that fails with `error`; 0: none
    int error = 0;
    int interruptions = 0; // EINTR for this many calls before any other outcome
    // read and write only: each call moves at most 1, 2, ... short_transfers
    // bytes in turn, really moving them, as a pipe or a signal can make it;
    // 0: everything asked for.
    int short_transfers = 0;
};

struct os_fault_plans {
    fault_plan openat, close, read, write, fstat, fstatat, mkdirat, fchown, fchmod,
        fsync, full_sync, flock, unlinkat, rename_exclusive, clock_realtime;
    // When set, random32 returns these values in turn (then repeats the last).
    const uint32_t *random_values = nullptr;
    int random_count = 0;
    int random_calls = 0;
    // When set, full_sync succeeds like a platform that has it.
    bool full_sync_supported = false;
};

extern os_fault_plans faults;

// Installs the wrappers with empty plans; restores the real table on exit.
class os_fault_test : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
};
