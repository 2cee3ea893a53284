"""The backup file on disk: what a run accepts in its place, how it writes
a new one, and what a failed or killed write leaves behind.

A backup that is not root-private or not of a size the tool writes is
refused by every command that reads it, before a byte of it is read, and
stays exactly as it was: the way out is quarantine-backup, not a command
that guesses.
"""

import os
import re
import time
import unittest

import faults
from envelopes import (ADDRESSES, ORIGINAL, SERVICE, SIZE_LIMIT, UNUSABLE, envelope, padded_envelope_bytes,
                       padded_original, run_ok)
from sandbox import BACKUP, STATE, Sandbox, binary, get_dns, set_dns, tagged, write_backup

SNAPSHOT = ["snapshot", SERVICE] + list(ADDRESSES)
READERS = [["restore"], ["discard-backup"], ["apply", SERVICE] + list(ADDRESSES), SNAPSHOT]
SNAPSHOT_FAILED = b"ovrik-dnsctl: could not durably snapshot the original DNS dictionary: "
TEMPORARY = re.compile(r"\.dns-original\.[0-9]+\.[0-9a-f]{8}\.tmp")
GOOD = STATE + "/good.plist"
VALID = binary(envelope(ORIGINAL))


def owned(uid=0, gid=0, mode=0o600):
    def stage(box):
        write_backup(box, VALID, uid=uid, gid=gid, mode=mode)
    return stage


def sized(size):
    def stage(box):
        write_backup(box, padded_envelope_bytes(size)[0] if size else b"")
    return stage


def directory(box):
    box.make_proper_tree()
    box.make_dir(BACKUP, mode=0o600)


def symlink_to_good_backup(box):
    box.make_proper_tree()
    box.make_file(GOOD, VALID)
    box.make_symlink(BACKUP, "good.plist")


def fifo(box):
    box.make_proper_tree()
    box.make_fifo(BACKUP)


def null_device(box):
    box.make_proper_tree()
    box.library_devices = True
    box.make_device(BACKUP, 1, 3)


def state_entries(box):
    return [name for name in box.listdir(STATE) if name != "dnsctl.lock"]


class UnsafeBackups(unittest.TestCase):
    # (label, staging). Where the file holds a valid envelope, the store
    # holds its original, so only the safety test stands between the file
    # and its use.
    CASES = [
        ("owned by user 1000", owned(uid=1000)),
        ("group 80", owned(gid=80)),
        ("mode 0644", owned(mode=0o644)),
        ("mode 0640", owned(mode=0o640)),
        ("mode 0400", owned(mode=0o400)),
        ("mode 0700", owned(mode=0o700)),
        ("a directory", directory),
        ("a symbolic link to a good backup", symlink_to_good_backup),
        ("a FIFO", fifo),
        ("a character device", null_device),
        ("0 bytes", sized(0)),
        ("one byte over the limit", sized(SIZE_LIMIT + 1)),
    ]

    def test_every_reader_refuses_an_unsafe_backup_and_leaves_it(self):
        for label, stage in self.CASES:
            with self.subTest(label), Sandbox() as box:
                stage(box)
                set_dns(box, SERVICE, ORIGINAL)
                before = box.fingerprint()
                for command in READERS:
                    started = time.monotonic()
                    result = box.tool(*command, timeout=20)
                    elapsed = time.monotonic() - started
                    self.assertEqual((result.status, result.stdout, result.stderr), (78, b"", UNUSABLE),
                                     (command, result))
                    # A FIFO opened for reading waits for a writer unless
                    # the open is non-blocking.
                    self.assertLess(elapsed, 2, command)
                self.assertEqual(box.fingerprint(), before)
                self.assertEqual(tagged(get_dns(box, SERVICE)), tagged(ORIGINAL))

    def test_an_unsafe_backup_is_judged_before_it_is_read(self):
        for label, stage in self.CASES:
            with self.subTest(label), Sandbox() as box:
                stage(box)
                result, calls = faults.record(box, ["restore"])
                self.assertEqual(result.status, 78, result)
                opened = [call.result.split()[0] for call in faults.find_calls(calls, "openat", '"dns-original.plist"')
                          if not call.failed]
                reads = [call for call in faults.find_calls(calls, "read")
                         if call.args.split(",")[0] in opened]
                self.assertEqual(reads, [])


class BackupSize(unittest.TestCase):
    def test_a_backup_of_exactly_the_limit_is_read(self):
        with Sandbox() as box:
            data, original = padded_envelope_bytes(SIZE_LIMIT)
            write_backup(box, data)
            set_dns(box, SERVICE, original)
            run_ok(self, box.tool("restore"))
            run_ok(self, box.tool("discard-backup"))
            self.assertEqual(state_entries(box), [])

    def test_snapshot_writes_up_to_the_limit_and_refuses_beyond(self):
        # The tool's serialised size is found by a first snapshot; it grows
        # byte for byte with the padding, so the padding for an envelope of
        # exactly the limit follows.
        with Sandbox() as box:
            box.make_proper_tree()
            probe = SIZE_LIMIT - 4096
            set_dns(box, SERVICE, padded_original(probe))
            run_ok(self, box.tool(*SNAPSHOT))
            padding = probe + SIZE_LIMIT - os.path.getsize(box.path(BACKUP))
            os.unlink(box.path(BACKUP))

            set_dns(box, SERVICE, padded_original(padding))
            run_ok(self, box.tool(*SNAPSHOT))
            self.assertEqual(os.path.getsize(box.path(BACKUP)), SIZE_LIMIT)
            run_ok(self, box.tool("discard-backup"))

            set_dns(box, SERVICE, padded_original(padding + 1))
            before = box.fingerprint()
            result = box.tool(*SNAPSHOT)
            self.assertEqual((result.status, result.stdout, result.stderr),
                             (74, b"", SNAPSHOT_FAILED + b"File too large\n"))
            self.assertEqual(box.fingerprint(), before)

    def test_an_original_far_too_large_is_reported_as_such(self):
        with Sandbox() as box:
            box.make_proper_tree()
            set_dns(box, SERVICE, padded_original(2 * SIZE_LIMIT))
            result = box.tool(*SNAPSHOT)
            self.assertEqual((result.status, result.stdout, result.stderr),
                             (74, b"", SNAPSHOT_FAILED + b"File too large\n"))
            self.assertEqual(state_entries(box), [])


def stage_transaction_start(box):
    """A service with a DNS entry and no backup yet."""
    box.make_proper_tree()
    set_dns(box, SERVICE, ORIGINAL)


def locate_snapshot_call(name, on_temporary=True, which=0):
    """The `which`-th call named `name` of a normal snapshot, staged as
    stage_transaction_start does: among the calls on the temporary file's
    descriptor, or among all calls from the temporary file's creation on."""
    with Sandbox() as box:
        stage_transaction_start(box)
        result, calls = faults.record(box, SNAPSHOT)
        assert result.status == 0, result
        create = faults.find_calls(calls, "openat", '".dns-original.')[0]
        after = calls[calls.index(create):]
        fd = create.result.split()[0]
        matches = [call for call in after if call.name == name and
                   (not on_temporary or call.args.split(",")[0] == fd)]
        return matches[which]


class WriteFailures(unittest.TestCase):
    # (label, locator arguments, injected error, status, message, backup in place)
    CASES = [
        ("create of the temporary file", ("openat", False), "EACCES", 74, SNAPSHOT_FAILED + b"Permission denied\n",
         False),
        ("chown of the temporary file", ("fchown",), "EPERM", 74, SNAPSHOT_FAILED + b"Operation not permitted\n",
         False),
        ("write", ("write",), "ENOSPC", 74, SNAPSHOT_FAILED + b"No space left on device\n", False),
        ("sync of the temporary file", ("fsync",), "EIO", 74, SNAPSHOT_FAILED + b"Input/output error\n", False),
        ("close of the temporary file", ("close",), "EIO", 74, SNAPSHOT_FAILED + b"Input/output error\n", False),
        ("rename", ("renameat2", False), "EXDEV", 74, SNAPSHOT_FAILED + b"Invalid cross-device link\n", False),
        # What the exclusive rename reports when another transaction's
        # backup took the name first.
        ("rename finds the name taken", ("renameat2", False), "EEXIST", 75,
         b"ovrik-dnsctl: superseded: another DNS transaction created the backup\n", False),
        ("sync of the directory", ("fsync", False, 1), "EIO", 74, SNAPSHOT_FAILED + b"Input/output error\n", True),
    ]

    def test_a_failed_write_leaves_no_temporary_file_and_a_later_snapshot_succeeds(self):
        for label, locator, error, status, message, in_place in self.CASES:
            with self.subTest(label):
                call = locate_snapshot_call(*locator)
                with Sandbox() as box:
                    stage_transaction_start(box)
                    result = faults.fail_nth(box, SNAPSHOT, call.name, call.ordinal, error=error)
                    self.assertEqual((result.status, result.stdout, result.stderr), (status, b"", message), call)
                    self.assertEqual(state_entries(box), ["dns-original.plist"] if in_place else [])
                    run_ok(self, box.tool(*SNAPSHOT))
                    run_ok(self, box.tool("discard-backup"))
                    self.assertEqual(tagged(get_dns(box, SERVICE)), tagged(ORIGINAL))

    def test_a_repeated_snapshot_makes_the_backup_durable_before_confirming_it(self):
        with Sandbox() as box:
            stage_transaction_start(box)
            run_ok(self, box.tool(*SNAPSHOT))
            backup = box.read(STATE + "/dns-original.plist")
            result, calls = faults.record(box, SNAPSHOT)
            self.assertEqual((result.status, result.stderr), (0, b""))
            # The state directory is synced first at start-up; the last sync
            # is of the same directory, after the lock.
            syncs = faults.find_calls(calls, "fsync")
            self.assertEqual(syncs[-1].args, syncs[0].args, syncs)
            last = syncs[-1]
            self.assertGreater(calls.index(last), calls.index(faults.find_calls(calls, "flock")[0]))

            result = faults.fail_nth(box, SNAPSHOT, "fsync", last.ordinal, error="EIO")
            self.assertEqual((result.status, result.stdout, result.stderr),
                             (74, b"", SNAPSHOT_FAILED + b"Input/output error\n"))
            self.assertEqual(box.read(STATE + "/dns-original.plist"), backup)
            run_ok(self, box.tool(*SNAPSHOT))


class LeftoverTemporaryFiles(unittest.TestCase):
    def test_leftovers_of_crashed_runs_neither_block_nor_get_touched(self):
        with Sandbox() as box:
            box.make_proper_tree()
            # Runs in a sandbox have small process ids, so these are the
            # names a crashed run there would have used.
            for pid, uid in ((1, 0), (2, 0), (3, 1000)):
                box.make_file(STATE + "/.dns-original.%d.%08x.tmp" % (pid, 0x5a5a0000 + pid), VALID, uid=uid)
            leftovers = box.fingerprint(STATE)
            del leftovers[STATE]
            run_ok(self, box.tool(*SNAPSHOT))
            run_ok(self, box.tool("restore"))
            after = box.fingerprint(STATE)
            self.assertEqual({path: after[path] for path in leftovers}, leftovers)

    def test_a_run_killed_before_its_rename_does_not_block_the_next(self):
        with Sandbox() as box:
            box.make_proper_tree()
            result = faults.kill_at(box, SNAPSHOT, "renameat2", 1)
            self.assertTrue(result.killed, result)
            leftovers = state_entries(box)
            self.assertEqual(len(leftovers), 1, leftovers)
            self.assertRegex(leftovers[0], TEMPORARY)
            left = box.read(STATE + "/" + leftovers[0])

            run_ok(self, box.tool(*SNAPSHOT))
            self.assertEqual(sorted(state_entries(box)), sorted(leftovers + ["dns-original.plist"]))
            self.assertEqual(box.read(STATE + "/" + leftovers[0]), left)
            run_ok(self, box.tool("discard-backup"))


if __name__ == "__main__":
    unittest.main()
