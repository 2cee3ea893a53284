// The persistent state directory and the transaction lock: brought up before
// any command runs and held until the process ends.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include "cli/paths.h"

// The tool's only process-wide state; -1 when closed. Opened and closed
// here, only read everywhere else.
extern int state_directory_fd;
extern int lock_fd;

// The rule of the system parent, which has no exact mode of its own.
constexpr mode_t SYSTEM_PARENT = 0;

// The tree down to the state directory, outermost first. Each level is
// named relative to the one before it, the first by its absolute path.
struct state_tree_level {
    const char *name;
    mode_t mode; // exact permission bits, or SYSTEM_PARENT
    bool created_when_absent;
};
constexpr state_tree_level STATE_TREE[] = {
    {APP_SUPPORT_PATH, SYSTEM_PARENT, false},
    {PRODUCT_DIRECTORY_NAME, 0755, true},
    {STATE_DIRECTORY_NAME, 0700, true},
};

// True when RECORD is a directory that may be trusted as LEVEL: owned by
// 0:0 with exactly its mode, or for the system parent, which is not ours,
// owned by root and writable by no one else.
bool obeys_level_rule(const struct stat &record, const state_tree_level &level);

// Opens NAME in the directory PARENT (or the absolute path NAME with
// AT_FDCWD) as a real directory owned by 0:0 with permission bits exactly
// MODE, creating it first when absent. An existing directory is verified,
// never repaired; the check holds for the open descriptor itself, so a
// directory swapped in after the check is refused. The descriptor, which
// the caller closes, or -1 with errno from the failed call, or EPERM for a
// directory that fails the check or was replaced.
int ensure_secure_directory(int parent, const char *name, mode_t mode);

// Verifies or creates the tree down to the state directory, each level
// opened relative to the one above it and checked on its descriptor, syncs
// all three directories and leaves the state directory open in
// state_directory_fd.
// False with errno set and nothing held.
bool open_state_directory();

// Opens or creates the lock file, checks it is root-private and takes an
// exclusive flock, waiting as long as another run holds it. False with errno
// set (EPERM for an unsafe lock file); lock_fd may still be open then, and
// release_resources closes it.
bool acquire_transaction_lock();

// Unlocks and closes the lock file, then closes the state directory. Safe to
// call any number of times.
void release_resources();
