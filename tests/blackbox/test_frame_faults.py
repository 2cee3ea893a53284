"""Start-up under failing, interrupted and killed system calls.

Each case records a normal run on a staged tree to find the call to break,
then repeats the run on an identically staged fresh tree with that call
broken. Interruptions must be invisible; every other failure must end the
run with the matching message and leave nothing half-made that a later run
would trip over."""

import os
import re
import unittest

import faults
from sandbox import APP_SUPPORT, PROPER_TREE, USAGE, Sandbox

UNKNOWN = "frobnicate"
DIRECTORY_ERROR = b"ovrik-dnsctl: persistent state directory is unsafe or unavailable: "
LOCK_ERROR = b"ovrik-dnsctl: could not acquire the DNS transaction lock: "

STAT = "newfstatat"
# The system parent is named by its absolute path, each level below it
# relative to the one above.
APP_SUPPORT_PATH = '"/' + APP_SUPPORT + '"'
PRODUCT_NAME = '"OVRIK VPN"'
STATE_NAME = '"state"'
# Examined on their descriptors after the open: counted from the end of a
# run with an unknown command, the last four are the Application Support,
# product and state directories and the lock file (the loader's come first,
# and more of them in a sanitizer build).
OPENED = '""'
LOCK_NAME = '"dnsctl.lock"'
# New directories are made under a temporary name beside their final one.
PRODUCT_TEMPORARY = '".OVRIK VPN.'
STATE_TEMPORARY = '".state.'


def fresh(box):
    """Nothing but the system parent: the first run ever."""


def existing(box):
    box.make_proper_tree()


def locate(stage, names, contains=None, which=0):
    """The call of a normal run on a tree staged by `stage` that a fault
    should hit: the `which`-th call with one of `names` whose arguments
    contain `contains`."""
    with Sandbox() as box:
        stage(box)
        result, calls = faults.record(box, [UNKNOWN])
        assert result.status == 64, result
        matches = faults.find_calls(calls, names, contains)
        assert matches, (names, contains, calls)
        return matches[which]


class Interruptions(unittest.TestCase):
    def test_interrupted_syncs_and_lock_are_retried_until_they_succeed(self):
        # First runs sync three directories and the new lock file's
        # directory: fsync calls 1 to 4. Each one is interrupted in turn.
        cases = [(fresh, "fsync", first, times) for first in (1, 2, 3, 4) for times in (1, 3, 10)]
        cases += [(stage, "flock", 1, times) for stage in (fresh, existing) for times in (1, 3, 10)]
        for stage, syscall, first, times in cases:
            with self.subTest(stage=stage.__name__, syscall=syscall, first=first, times=times), \
                    Sandbox() as box:
                stage(box)
                result = faults.interrupt(box, [UNKNOWN], syscall, times, first=first)
                self.assertEqual((result.status, result.stderr, result.stdout), (64, USAGE, b""))
                self.assertEqual(box.tree(), PROPER_TREE)


class Failures(unittest.TestCase):
    # (label, staging, (syscall names, argument text, which), injected error,
    #  expected message, whether a normal run afterwards must succeed)
    CASES = [
        ("stat of app support", fresh, (STAT, APP_SUPPORT_PATH, 0), "EACCES",
         DIRECTORY_ERROR + b"Permission denied", True),
        ("stat of product", fresh, (STAT, PRODUCT_NAME, 0), "EIO",
         DIRECTORY_ERROR + b"Input/output error", True),
        ("stat of existing state", existing, (STAT, STATE_NAME, 0), "EIO",
         DIRECTORY_ERROR + b"Input/output error", True),
        ("second stat of new state", fresh, (STAT, STATE_NAME, 1), "EIO",
         DIRECTORY_ERROR + b"Input/output error", True),
        ("mkdir of product", fresh, ("mkdirat", PRODUCT_TEMPORARY, 0), "EACCES",
         DIRECTORY_ERROR + b"Permission denied", True),
        ("mkdir of state", fresh, ("mkdirat", STATE_TEMPORARY, 0), "EACCES",
         DIRECTORY_ERROR + b"Permission denied", True),
        ("mkdir of state, no space", fresh, ("mkdirat", STATE_TEMPORARY, 0), "ENOSPC",
         DIRECTORY_ERROR + b"No space left on device", True),
        # A directory that failed to get its owner or mode never takes its
        # final name, so the next run starts afresh.
        ("open of new product", fresh, ("openat", PRODUCT_TEMPORARY, 0), "EMFILE",
         DIRECTORY_ERROR + b"Too many open files", True),
        ("chown of product", fresh, ("fchown", None, 0), "EPERM",
         DIRECTORY_ERROR + b"Operation not permitted", True),
        ("chmod of product", fresh, ("fchmod", None, 0), "EIO",
         DIRECTORY_ERROR + b"Input/output error", True),
        ("rename of product", fresh, ("renameat2", PRODUCT_NAME, 0), "EIO",
         DIRECTORY_ERROR + b"Input/output error", True),
        ("chown of state", fresh, ("fchown", None, 1), "EPERM",
         DIRECTORY_ERROR + b"Operation not permitted", True),
        ("chmod of state", fresh, ("fchmod", None, 1), "EROFS",
         DIRECTORY_ERROR + b"Read-only file system", True),
        ("rename of state", fresh, ("renameat2", STATE_NAME, 0), "ENOSPC",
         DIRECTORY_ERROR + b"No space left on device", True),
        ("open of app support", existing, ("openat", APP_SUPPORT_PATH, 0), "EMFILE",
         DIRECTORY_ERROR + b"Too many open files", True),
        ("open of product", existing, ("openat", PRODUCT_NAME, 0), "EACCES",
         DIRECTORY_ERROR + b"Permission denied", True),
        ("open of state", fresh, ("openat", STATE_NAME, 0), "ENFILE",
         DIRECTORY_ERROR + b"Too many open files in system", True),
        ("stat of opened app support", existing, (STAT, OPENED, -4), "EIO",
         DIRECTORY_ERROR + b"Input/output error", True),
        ("stat of opened state", fresh, (STAT, OPENED, -2), "EOVERFLOW",
         DIRECTORY_ERROR + b"Value too large for defined data type", True),
        ("sync of state", fresh, ("fsync", None, 0), "EIO",
         DIRECTORY_ERROR + b"Input/output error", True),
        ("sync of product", existing, ("fsync", None, 1), "EIO",
         DIRECTORY_ERROR + b"Input/output error", True),
        ("sync of app support", fresh, ("fsync", None, 2), "EIO",
         DIRECTORY_ERROR + b"Input/output error", True),
        ("sync of app support, existing tree", existing, ("fsync", None, 2), "EIO",
         DIRECTORY_ERROR + b"Input/output error", True),
        ("create of lock file", fresh, ("openat", LOCK_NAME, 0), "EACCES",
         LOCK_ERROR + b"Permission denied", True),
        ("reopen of existing lock file", existing, ("openat", LOCK_NAME, 1), "EACCES",
         LOCK_ERROR + b"Permission denied", True),
        ("chown of new lock file", fresh, ("fchown", None, 2), "EPERM",
         LOCK_ERROR + b"Operation not permitted", True),
        ("chmod of new lock file", fresh, ("fchmod", None, 2), "EIO",
         LOCK_ERROR + b"Input/output error", True),
        ("stat of lock file", existing, (STAT, OPENED, -1), "EIO",
         LOCK_ERROR + b"Input/output error", True),
        ("sync after creating the lock file", fresh, ("fsync", None, 3), "EIO",
         LOCK_ERROR + b"Input/output error", True),
        ("lock", existing, ("flock", "LOCK_EX", 0), "ENOLCK",
         LOCK_ERROR + b"No locks available", True),
    ]

    def test_each_failed_call_ends_the_run_with_its_message(self):
        for label, stage, (names, contains, which), error, message, recovers in self.CASES:
            with self.subTest(label), Sandbox() as box:
                target = locate(stage, names, contains, which)
                stage(box)
                before = box.fingerprint()
                result = faults.fail_nth(box, [UNKNOWN], target.name, target.ordinal, error)
                self.assertEqual((result.status, result.stderr, result.stdout),
                                 (74, message + b"\n", b""))
                if stage is existing:
                    self.assertEqual(box.fingerprint(), before)
                if recovers:
                    # Whatever the run made before failing is already right.
                    for path, record in box.tree().items():
                        self.assertEqual(record, PROPER_TREE.get(path), path)
                    result = box.tool(UNKNOWN, timeout=30)
                    self.assertEqual((result.status, result.stderr), (64, USAGE))
                    self.assertEqual(box.tree(), PROPER_TREE)


def start_up_kill_points():
    """Every call of a normal first run from the moment the tool works on
    the tree until it exits, with the recorded trace."""
    with Sandbox() as box:
        result, calls = faults.record(box, [UNKNOWN])
        assert result.status == 64, result
    start = next(i for i, call in enumerate(calls) if call.name == "umask")
    return calls, list(range(start, len(calls) - 1))


# What a run killed while making a directory leaves beside it: an empty,
# root-owned directory under a temporary name that never becomes part of
# the tree.
LEFTOVER = re.compile(r"(.*/)?\.(OVRIK VPN|state)\.[0-9]+\.[0-9a-f]{8}\.tmp$")


class Crashes(unittest.TestCase):
    def check_recovers_after_kill(self, calls, indexes):
        for index in indexes:
            with self.subTest(after=calls[index]), Sandbox() as box:
                killed = faults.kill_after(box, [UNKNOWN], calls, index)
                self.assertTrue(killed.killed, killed)
                result = box.tool(UNKNOWN, timeout=30)
                self.assertEqual((result.status, result.stderr), (64, USAGE))
                tree = box.tree()
                leftovers = {path: record for path, record in tree.items() if LEFTOVER.match(path)}
                for path, record in leftovers.items():
                    self.assertEqual(record[:3], ("dir", 0, 0), path)
                    self.assertEqual(os.listdir(box.path(path)), [], path)
                self.assertLessEqual(len(leftovers), 1)
                self.assertEqual({p: r for p, r in tree.items() if p not in leftovers}, PROPER_TREE)

    def test_a_first_run_killed_anywhere_leaves_a_tree_the_next_run_accepts(self):
        # Includes every point between the product directory's mkdir and its
        # chmod: it is made under a temporary name and renamed into place,
        # so a kill there cannot leave a directory with the creation mask's
        # mode that no later run may repair.
        calls, indexes = start_up_kill_points()
        self.assertTrue(any(call.name == "mkdirat" for call in calls))
        self.check_recovers_after_kill(calls, indexes)


if __name__ == "__main__":
    unittest.main()
