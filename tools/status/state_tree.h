// The state directory, opened for reading only: nothing is created, changed
// or synced, unlike the tool's own start-up.
#pragma once

enum class tree_outcome {
    open,     // *FD holds the state directory
    absent,   // the product or state directory does not exist: no tool run has made it
    unsafe,   // a directory of the tree is a link, not a directory, or has the wrong owner or mode
    failed,   // a call failed (errno set), or the system parent is missing
};

// Walks "/Library/Application Support", "OVRIK VPN" and "state", each opened
// relative to the one before without following links and checked by fstat
// of the open descriptor, with the rules the tool applies (the parent owned
// by root and writable by no one else; the product directory 0:0 0755; the
// state directory 0:0 0700). On open, *FD is the state directory's
// descriptor, which the caller closes.
tree_outcome open_state_directory_read_only(int *fd);

enum class lock_outcome {
    held,   // *FD holds a shared lock on the lock file
    absent, // there is no lock file: no tool run has ever taken the lock
    busy,   // a transaction kept the lock for the whole wait
    unsafe, // the lock file is not a root-private regular file
    failed, // a call failed (errno set)
};

// Takes a shared lock on the existing "dnsctl.lock" without ever creating
// it, trying again in small steps for up to two seconds while a transaction
// holds it. On held, *FD is the lock file's descriptor; closing it releases
// the lock.
lock_outcome take_shared_lock_briefly(int state_directory, int *fd);
