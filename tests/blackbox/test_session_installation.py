"""What the session program runs as root, and what it reports of what its
runs did: a tool or inspector that someone other than root could replace is
never run; a missing inspector is a broken installation, not a passing
failure; and a quarantine that moved the backup without saying where still
has its file named."""

import os
import unittest

import sandbox as sb
import sessions
import test_transaction_table as table
from sandbox import BACKUP, STATE, STATE_PATH, Sandbox, get_dns, read_backup, set_dns, write_backup

SERVICE = table.SERVICE
ORIGINAL = table.ORIGINAL
CONNECT = ["connect", SERVICE] + table.ADDRESSES


class UntrustedPrograms(unittest.TestCase):
    maxDiff = None

    def setUp(self):
        sessions.require_program(self)

    def copy_tool(self, box, relative, uid=0, mode=0o755):
        with open(sb.TOOL, "rb") as handle:
            box.make_file(relative, handle.read(), uid=uid, gid=uid, mode=mode)
        return "/" + relative

    def test_a_program_someone_else_can_replace_is_never_run(self):
        def world_writable_file(box):
            box.make_dir("Library/Tools", mode=0o755)
            return self.copy_tool(box, "Library/Tools/ovrik-dnsctl", uid=1000, mode=0o777), "Library/Tools/ovrik-dnsctl"

        def file_in_world_writable_directory(box):
            box.make_dir("Library/Shared", mode=0o1777)
            return self.copy_tool(box, "Library/Shared/ovrik-dnsctl"), "Library/Shared"

        def link_in_writable_directory(box):
            box.make_dir("Library/Tools", mode=0o755)
            self.copy_tool(box, "Library/Tools/ovrik-dnsctl")
            box.make_dir("Library/Links", uid=1000, gid=1000, mode=0o755)
            box.make_symlink("Library/Links/ovrik-dnsctl", "/Library/Tools/ovrik-dnsctl")
            return "/Library/Links/ovrik-dnsctl", "Library/Links"

        for stage in (world_writable_file, file_in_world_writable_directory, link_in_writable_directory):
            with self.subTest(stage.__name__), Sandbox() as box:
                table.reach(box, "A", ORIGINAL)
                tool, offender = stage(box)
                session = sessions.run(box, *CONNECT, tool=tool)
                self.assertEqual((session.status, session.runs), (78, []), session)
                self.assertIn("/" + offender, session.outcome["explanation"])
                self.assertIsNone(box.describe(BACKUP))
                self.assertEqual(get_dns(box, SERVICE), ORIGINAL)

    def test_the_same_file_in_a_root_only_directory_is_run(self):
        with Sandbox() as box:
            table.reach(box, "A", ORIGINAL)
            box.make_dir("Library/Tools", mode=0o755)
            tool = self.copy_tool(box, "Library/Tools/ovrik-dnsctl")
            session = sessions.run(box, *CONNECT, tool=tool)
            self.assertEqual(session.status, 0, session)

    def test_a_missing_inspector_is_a_broken_installation(self):
        # A malformed backup is put to the inspector; without one, no run
        # again later can help.
        with Sandbox() as box:
            table.reach(box, "E, OriginalExists the integer 1", ORIGINAL)
            session = sessions.run(box, "recover", status_tool="/Library/Nowhere/ovrik-dnsctl-status")
            self.assertEqual(session.status, 78, session)
            self.assertIn("could not start: No such file or directory", session.outcome["explanation"])
            self.assertIsNotNone(box.describe(BACKUP))


class SessionLock(unittest.TestCase):
    def setUp(self):
        sessions.require_program(self)

    def test_a_lock_that_is_not_a_root_only_file_needs_an_administrator(self):
        def link(box):
            box.make_symlink(sb.STATE + "/session.lock", "dnsctl.lock")

        def world_readable(box):
            box.make_file(sb.STATE + "/session.lock", mode=0o644)

        def directory(box):
            box.make_dir(sb.STATE + "/session.lock", mode=0o700)

        for stage in (link, world_readable, directory):
            with self.subTest(stage.__name__), Sandbox() as box:
                table.reach(box, "B", ORIGINAL)
                stage(box)
                session = sessions.run(box, "recover")
                self.assertEqual((session.status, session.runs), (78, []), session)
                self.assertIsNotNone(box.describe(BACKUP))


class QuarantineNamed(unittest.TestCase):
    def setUp(self):
        sessions.require_program(self)

    def test_a_quarantine_whose_sync_failed_after_its_rename_is_named(self):
        # State D: restore answers 75, and the quarantine run's directory
        # sync after its rename fails, so it exits 74 having printed
        # nothing; its retry finds no backup left.
        with Sandbox() as box:
            table.reach(box, "D, foreign dictionary", ORIGINAL)
            staged = box.read(BACKUP)
            tool = sessions.install_wrapper(box, tamper={2: "fsync:error=EIO:when=4"})
            session = sessions.run(box, "disconnect", tool=tool)
            self.assertEqual(session.status, 75, session)
            moved = [name for name in box.listdir(STATE) if ".quarantine." in name]
            self.assertEqual(len(moved), 1, moved)
            path = STATE_PATH + "/" + moved[0]
            self.assertEqual(session.runs[1]["exit"], 74, session.runs)
            self.assertEqual(session.runs[1]["found_quarantined"], path, session.runs)
            self.assertEqual(session.outcome["quarantined"], path, session)
            self.assertEqual(box.read(path), staged)


if __name__ == "__main__":
    unittest.main()
