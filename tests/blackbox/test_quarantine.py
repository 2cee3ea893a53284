"""quarantine-backup: a root-private backup, whatever it holds, is renamed
aside under a new name that carries the time of the move, and its path is
printed; anything else under the backup's name is left where it is."""

import os
import re
import time
import unittest

from envelopes import ADDRESSES, ORIGINAL, SERVICE, SIZE_LIMIT, envelope, run_ok
from sandbox import BACKUP, STATE, STATE_PATH, USAGE, Sandbox, binary, set_dns, write_backup

NAME = re.compile(rb"dns-original\.quarantine\.(-?[1-9][0-9]*|0)\.([0-9]{9})\.([0-9a-f]{8})\.plist")
UNSAFE = b"ovrik-dnsctl: unsafe DNS backup cannot be quarantined\n"
VALID = binary(envelope(ORIGINAL))


def backup_of(content, uid=0, gid=0, mode=0o600):
    def stage(box):
        write_backup(box, content, uid=uid, gid=gid, mode=mode)
    return stage


def symlink_to_good_backup(box):
    box.make_proper_tree()
    box.make_file(STATE + "/good.plist", VALID)
    box.make_symlink(BACKUP, "good.plist")


def dangling_symlink(box):
    box.make_proper_tree()
    box.make_symlink(BACKUP, "nowhere.plist")


def directory(box):
    box.make_proper_tree()
    box.make_dir(BACKUP, mode=0o600)
    box.make_file(BACKUP + "/inside", VALID)


def fifo(box):
    box.make_proper_tree()
    box.make_fifo(BACKUP)


class Quarantine(unittest.TestCase):
    def quarantine(self, box):
        """Run quarantine-backup, check that it moved the backup, and return
        the quarantined file's name."""
        before = time.time_ns()
        result = box.tool("quarantine-backup")
        after = time.time_ns()
        self.assertEqual((result.status, result.stderr), (0, b""), result)
        prefix = STATE_PATH.encode() + b"/"
        self.assertTrue(result.stdout.startswith(prefix), result)
        match = NAME.fullmatch(result.stdout[len(prefix):-1])
        self.assertTrue(match and result.stdout.endswith(b"\n"), result)
        # The time in the name is one reading of the realtime clock taken
        # during the run.
        taken = int(match.group(1)) * 10 ** 9 + int(match.group(2))
        self.assertTrue(before <= taken <= after, (before, taken, after))
        return match.group(0).decode()

    def test_no_backup_is_a_silent_success(self):
        with Sandbox() as box:
            box.make_proper_tree()
            before = box.fingerprint()
            run_ok(self, box.tool("quarantine-backup"))
            self.assertEqual(box.fingerprint(), before)

    def test_any_root_private_backup_is_moved_whatever_it_holds(self):
        cases = [
            ("a valid envelope", VALID),
            ("not a property list", b"\x00garbage\xff"),
            ("0 bytes", b""),
            ("over the size limit", b"x" * (SIZE_LIMIT + 1)),
        ]
        for label, content in cases:
            with self.subTest(label), Sandbox() as box:
                write_backup(box, content)
                record = os.lstat(box.path(BACKUP))
                name = self.quarantine(box)
                self.assertEqual(box.listdir(STATE), sorted(["dnsctl.lock", name]))
                moved = STATE + "/" + name
                # Renamed, not copied: the same file, content, owner and mode.
                self.assertEqual(os.lstat(box.path(moved)).st_ino, record.st_ino)
                self.assertEqual(box.read(moved), content)
                self.assertEqual(box.describe(moved), ("file", 0, 0, 0o600))
                # With the backup gone, the transaction commands see none.
                run_ok(self, box.tool("restore"))

    def test_a_second_run_finds_nothing_and_leaves_the_first_move_alone(self):
        with Sandbox() as box:
            write_backup(box, VALID)
            name = self.quarantine(box)
            before = box.fingerprint()
            run_ok(self, box.tool("quarantine-backup"))
            self.assertEqual(box.fingerprint(), before)
            self.assertEqual(box.listdir(STATE), sorted(["dnsctl.lock", name]))

    def test_quarantined_backups_accumulate_under_distinct_names(self):
        with Sandbox() as box:
            box.make_proper_tree()
            set_dns(box, SERVICE, ORIGINAL)
            names = []
            for _ in range(3):
                run_ok(self, box.tool("snapshot", SERVICE, *ADDRESSES))
                names.append(self.quarantine(box))
            self.assertEqual(box.listdir(STATE), sorted(["dnsctl.lock"] + names))
            random_parts = {name.split(".")[4] for name in names}
            self.assertGreater(len(random_parts), 1, names)

    def test_an_unsafe_backup_stays_where_it_is(self):
        cases = [
            ("a symbolic link to a good backup", symlink_to_good_backup),
            ("a dangling symbolic link", dangling_symlink),
            ("mode 0640", backup_of(VALID, mode=0o640)),
            ("mode 0644", backup_of(VALID, mode=0o644)),
            ("owned by user 1000", backup_of(VALID, uid=1000)),
            ("group 80", backup_of(VALID, gid=80)),
            ("a directory", directory),
            ("a FIFO", fifo),
        ]
        for label, stage in cases:
            with self.subTest(label), Sandbox() as box:
                stage(box)
                before = box.fingerprint()
                result = box.tool("quarantine-backup", timeout=20)
                self.assertEqual((result.status, result.stdout, result.stderr), (78, b"", UNSAFE))
                self.assertEqual(box.fingerprint(), before)

    def test_an_argument_is_a_usage_error_and_moves_nothing(self):
        with Sandbox() as box:
            write_backup(box, VALID)
            before = box.fingerprint()
            result = box.tool("quarantine-backup", "extra")
            self.assertEqual((result.status, result.stdout, result.stderr), (64, b"", USAGE))
            self.assertEqual(box.fingerprint(), before)


if __name__ == "__main__":
    unittest.main()
