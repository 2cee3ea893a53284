// The DNS commands. Each returns its exit status after writing at most one
// message, and releases everything it made on every path. They run with the
// state directory open and the transaction lock held.
#pragma once

int action_target_matches(int argc, char **argv);
int action_snapshot(int argc, char **argv);
int action_apply(int argc, char **argv);
int action_restore();
int action_discard_backup();
