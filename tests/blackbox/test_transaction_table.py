"""The life of a DNS transaction, cell by cell: every transaction command in
every state of the backup file and of the service's store entry, with what
it must answer and what it must leave behind in both places.

States: A no backup; B backup and the store shows the original; C backup
and the store shows the target; D backup and the store shows neither; E a
backup that is unsafe or malformed."""

import collections
import time
import unittest

import faults
import sandbox as sb
from sandbox import BACKUP, STATE, USAGE, Sandbox, get_dns, set_dns, store_entry, tagged, write_backup

SERVICE = "5A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D"
OTHER_SERVICE = "0F6A3C1E-2B4D-4E8F-9A7C-5D1B3E2F4A6C"
ADDRESSES = ["1.1.1.1", "9.9.9.9"]
REORDERED = ["9.9.9.9", "1.1.1.1"]


def target(addresses):
    return {"ServerAddresses": list(addresses), "SearchOrder": 5000}


TARGET = target(ADDRESSES)
# What the system had before the transaction: every kind a store value may
# hold, so that "recorded exactly" and "put back exactly" mean something.
ORIGINAL = {
    "ServerAddresses": ["192.168.1.1", "fd00::1"],
    "SearchDomains": ["home.arpa", "corp.example"],
    "DomainName": "home.arpa",
    "SearchOrder": 200000,
    "SupplementalMatchDomainsNoSearch": False,
    "Options": {"ndots": 2, "edns0": True},
    "Opaque": b"\x00\x01\xfe\xff",
}
# Another product's configuration, installed after the snapshot.
FOREIGN = target(["8.8.8.8"])
# The other service's entry: it must come out of every run untouched.
NEIGHBOUR = {"ServerAddresses": ["149.112.112.112"], "SearchOrder": 1}
ABSENT = None


def plain(text):
    return b"ovrik-dnsctl: " + text.encode() + b"\n"


def superseded(text):
    return plain("superseded: " + text)


UNUSABLE = plain("the durable DNS backup is unsafe or malformed")
NO_SNAPSHOT = plain("snapshot is required before DNS apply")
STORE_UNREADABLE = plain("could not read macOS DNS state")
OWNED = superseded("another DNS transaction already owns the backup")
NEWER_CONFIGURATION = superseded("the current DNS dictionary belongs to a newer configuration")
APPLY_MISMATCH = superseded("apply does not match the durable DNS transaction")
CHANGED_AFTER_SNAPSHOT = superseded("the current DNS dictionary changed after the durable snapshot")
NEWER_PRESERVED = superseded("a newer DNS dictionary was preserved instead of replaying an old snapshot")
NOT_ACTIVE = superseded("backup retained because the original DNS dictionary is not active")

# Command lines by name: (word, service, addresses). "same" carries the
# arguments of the snapshot that made the state; "other" differs from them.
COMMANDS = {
    "snapshot same": ("snapshot", SERVICE, ADDRESSES),
    "snapshot other": ("snapshot", SERVICE, REORDERED),
    "apply same": ("apply", SERVICE, ADDRESSES),
    "apply other": ("apply", SERVICE, REORDERED),
    "restore": ("restore", None, None),
    "discard-backup": ("discard-backup", None, None),
    "snapshot same, lower case": ("snapshot", SERVICE.lower(), ADDRESSES),
    "apply same, lower case": ("apply", SERVICE.lower(), ADDRESSES),
    "snapshot other service": ("snapshot", OTHER_SERVICE, ADDRESSES),
    "apply other service": ("apply", OTHER_SERVICE, ADDRESSES),
    "snapshot one address": ("snapshot", SERVICE, ADDRESSES[:1]),
    "apply one address": ("apply", SERVICE, ADDRESSES[:1]),
}


def argv(command):
    word, service, addresses = COMMANDS[command]
    return [word] if service is None else [word, service] + addresses


def envelope(service, original, addresses):
    """A backup envelope as the tool would write it."""
    content = {"FormatVersion": 1, "ServiceID": service, "OriginalExists": original is not None,
               "TargetDNS": target(addresses)}
    if original is not None:
        content["OriginalDNS"] = original
    return content


def run_ok(box, *args):
    result = box.tool(*args, timeout=30)
    assert (result.status, result.stderr) == (0, b""), (args, result)


# How each state is reached. `original` is what the store held before the
# transaction began (ABSENT: no entry).
def reach(box, state, original):
    box.make_proper_tree()
    set_dns(box, OTHER_SERVICE, NEIGHBOUR)
    set_dns(box, SERVICE, original)
    if state == "A":
        return
    if state == "B, backup written by another writer":
        write_backup(box, envelope(SERVICE, original, ADDRESSES))
        return
    if state.startswith("E"):
        content = envelope(SERVICE, original, ADDRESSES)
        if state == "E, mode 0644":
            write_backup(box, content, mode=0o644)
        elif state == "E, OriginalExists the integer 1":
            write_backup(box, dict(content, OriginalExists=1))
        elif state == "E, lower-case ServiceID in the file":
            write_backup(box, dict(content, ServiceID=SERVICE.lower()))
        elif state == "E, link to a valid backup":
            box.make_file(STATE + "/elsewhere.plist", sb.binary(content))
            box.make_symlink(BACKUP, "elsewhere.plist")
        else:
            raise AssertionError(state)
        return
    run_ok(box, "snapshot", SERVICE, *ADDRESSES)
    if state == "B":
        return
    if state == "C":
        run_ok(box, "apply", SERVICE, *ADDRESSES)
    elif state == "D, foreign dictionary":
        set_dns(box, SERVICE, FOREIGN)
    elif state == "D, entry removed":
        assert original is not None
        set_dns(box, SERVICE, None)
    else:
        raise AssertionError(state)


Cell = collections.namedtuple("Cell", "state command status message backup store original",
                              defaults=(ORIGINAL,))

# backup: "none" (no backup before or after), "kept" (byte for byte, not
# rewritten), "written" (a new backup of the command's arguments),
# "removed". store: "original", "target" or "foreign"; "original" with an
# ABSENT original means no entry.
TABLE = [
    Cell("A", "snapshot same", 0, b"", "written", "original"),
    Cell("A", "snapshot other", 0, b"", "written", "original"),
    Cell("A", "apply same", 78, NO_SNAPSHOT, "none", "original"),
    Cell("A", "apply other", 78, NO_SNAPSHOT, "none", "original"),
    Cell("A", "restore", 0, b"", "none", "original"),
    Cell("A", "discard-backup", 0, b"", "none", "original"),

    Cell("B", "snapshot same", 0, b"", "kept", "original"),
    Cell("B", "snapshot other", 75, OWNED, "kept", "original"),
    Cell("B", "apply same", 0, b"", "kept", "target"),
    Cell("B", "apply other", 75, APPLY_MISMATCH, "kept", "original"),
    Cell("B", "restore", 0, b"", "kept", "original"),
    Cell("B", "discard-backup", 0, b"", "removed", "original"),

    Cell("C", "snapshot same", 0, b"", "kept", "target"),
    Cell("C", "snapshot other", 75, OWNED, "kept", "target"),
    Cell("C", "apply same", 0, b"", "kept", "target"),
    Cell("C", "apply other", 75, APPLY_MISMATCH, "kept", "target"),
    Cell("C", "restore", 0, b"", "kept", "original"),
    Cell("C", "discard-backup", 75, NOT_ACTIVE, "kept", "target"),

    Cell("D, foreign dictionary", "snapshot same", 75, NEWER_CONFIGURATION, "kept", "foreign"),
    Cell("D, foreign dictionary", "snapshot other", 75, OWNED, "kept", "foreign"),
    Cell("D, foreign dictionary", "apply same", 75, CHANGED_AFTER_SNAPSHOT, "kept", "foreign"),
    Cell("D, foreign dictionary", "apply other", 75, APPLY_MISMATCH, "kept", "foreign"),
    Cell("D, foreign dictionary", "restore", 75, NEWER_PRESERVED, "kept", "foreign"),
    Cell("D, foreign dictionary", "discard-backup", 75, NOT_ACTIVE, "kept", "foreign"),

    Cell("E, mode 0644", "snapshot same", 78, UNUSABLE, "kept", "original"),
    Cell("E, mode 0644", "snapshot other", 78, UNUSABLE, "kept", "original"),
    Cell("E, mode 0644", "apply same", 78, UNUSABLE, "kept", "original"),
    Cell("E, mode 0644", "apply other", 78, UNUSABLE, "kept", "original"),
    Cell("E, mode 0644", "restore", 78, UNUSABLE, "kept", "original"),
    Cell("E, mode 0644", "discard-backup", 78, UNUSABLE, "kept", "original"),

    # D by removal of an entry that existed at snapshot time: absence is not
    # the original then, and nothing may bring back the old dictionary.
    Cell("D, entry removed", "snapshot same", 75, NEWER_CONFIGURATION, "kept", "absent"),
    Cell("D, entry removed", "snapshot other", 75, OWNED, "kept", "absent"),
    Cell("D, entry removed", "apply same", 75, CHANGED_AFTER_SNAPSHOT, "kept", "absent"),
    Cell("D, entry removed", "apply other", 75, APPLY_MISMATCH, "kept", "absent"),
    Cell("D, entry removed", "restore", 75, NEWER_PRESERVED, "kept", "absent"),
    Cell("D, entry removed", "discard-backup", 75, NOT_ACTIVE, "kept", "absent"),

    Cell("E, OriginalExists the integer 1", "snapshot same", 78, UNUSABLE, "kept", "original"),
    Cell("E, OriginalExists the integer 1", "snapshot other", 78, UNUSABLE, "kept", "original"),
    Cell("E, OriginalExists the integer 1", "apply same", 78, UNUSABLE, "kept", "original"),
    Cell("E, OriginalExists the integer 1", "apply other", 78, UNUSABLE, "kept", "original"),
    Cell("E, OriginalExists the integer 1", "restore", 78, UNUSABLE, "kept", "original"),
    Cell("E, OriginalExists the integer 1", "discard-backup", 78, UNUSABLE, "kept", "original"),
    # The command line may spell the service in lower case; the file may not.
    Cell("E, lower-case ServiceID in the file", "apply same, lower case", 78, UNUSABLE, "kept", "original"),
    Cell("E, link to a valid backup", "snapshot same", 78, UNUSABLE, "kept", "original"),
    Cell("E, link to a valid backup", "discard-backup", 78, UNUSABLE, "kept", "original"),

    # No DNS entry at snapshot time: absence matches absence.
    Cell("A", "snapshot same", 0, b"", "written", "original", ABSENT),
    Cell("B", "snapshot same", 0, b"", "kept", "original", ABSENT),
    Cell("B", "apply same", 0, b"", "kept", "target", ABSENT),
    Cell("B", "restore", 0, b"", "kept", "original", ABSENT),
    Cell("B", "discard-backup", 0, b"", "removed", "original", ABSENT),
    Cell("C", "snapshot same", 0, b"", "kept", "target", ABSENT),
    Cell("C", "apply same", 0, b"", "kept", "target", ABSENT),
    Cell("C", "restore", 0, b"", "kept", "original", ABSENT),
    Cell("C", "discard-backup", 75, NOT_ACTIVE, "kept", "target", ABSENT),
    Cell("D, foreign dictionary", "snapshot same", 75, NEWER_CONFIGURATION, "kept", "foreign", ABSENT),
    Cell("D, foreign dictionary", "apply same", 75, CHANGED_AFTER_SNAPSHOT, "kept", "foreign", ABSENT),
    Cell("D, foreign dictionary", "restore", 75, NEWER_PRESERVED, "kept", "foreign", ABSENT),
    Cell("D, foreign dictionary", "discard-backup", 75, NOT_ACTIVE, "kept", "foreign", ABSENT),

    # The original is the target itself: B and C coincide.
    Cell("A", "snapshot same", 0, b"", "written", "original", TARGET),
    Cell("B", "snapshot same", 0, b"", "kept", "target", TARGET),
    Cell("B", "snapshot other", 75, OWNED, "kept", "target", TARGET),
    Cell("B", "apply same", 0, b"", "kept", "target", TARGET),
    Cell("B", "restore", 0, b"", "kept", "target", TARGET),
    Cell("B", "discard-backup", 0, b"", "removed", "target", TARGET),

    # The service given in lower case is the service of the backup.
    Cell("A", "snapshot same, lower case", 0, b"", "written", "original"),
    Cell("B", "snapshot same, lower case", 0, b"", "kept", "original"),
    Cell("B", "apply same, lower case", 0, b"", "kept", "target"),
    Cell("C", "snapshot same, lower case", 0, b"", "kept", "target"),
    Cell("C", "apply same, lower case", 0, b"", "kept", "target"),

    # Other transactions: another service, or a part of the same target.
    Cell("B", "snapshot other service", 75, OWNED, "kept", "original"),
    Cell("B", "apply other service", 75, APPLY_MISMATCH, "kept", "original"),
    Cell("C", "snapshot other service", 75, OWNED, "kept", "target"),
    Cell("C", "apply other service", 75, APPLY_MISMATCH, "kept", "target"),
    Cell("B", "snapshot one address", 75, OWNED, "kept", "original"),
    Cell("B", "apply one address", 75, APPLY_MISMATCH, "kept", "original"),

    # A backup from an independent writer, which encodes numbers in other
    # widths than the tool's own writer, is as good as the tool's own.
    Cell("B, backup written by another writer", "snapshot same", 0, b"", "kept", "original"),
    Cell("B, backup written by another writer", "apply same", 0, b"", "kept", "target"),
    Cell("B, backup written by another writer", "apply same", 0, b"", "kept", "target", ABSENT),
    Cell("B, backup written by another writer", "restore", 0, b"", "kept", "original"),
    Cell("B, backup written by another writer", "discard-backup", 0, b"", "removed", "original"),
]


class TransactionTable(unittest.TestCase):
    def assert_store(self, box, expected):
        self.assertEqual(tagged(get_dns(box, SERVICE)), tagged(expected))

    def assert_backup_of(self, box, service, original, addresses):
        """The backup file is the tool's record of this transaction: root's
        alone, and holding exactly what the store held."""
        self.assertEqual(box.describe(BACKUP), ("file", 0, 0, 0o600))
        self.assertEqual(tagged(sb.read_backup(box)), tagged(envelope(service.upper(), original, addresses)))

    def test_every_cell(self):
        for cell in TABLE:
            label = "%s | %s | original %s" % (
                cell.state, cell.command,
                "absent" if cell.original is None else "target" if cell.original == TARGET else "present")
            with self.subTest(label), Sandbox() as box:
                reach(box, cell.state, cell.original)
                store_before = box.fingerprint(store_entry(SERVICE))
                value_before = get_dns(box, SERVICE)
                neighbour_before = box.fingerprint(store_entry(OTHER_SERVICE))
                backup_before = box.fingerprint(BACKUP)
                state_before = box.listdir(STATE)

                result = box.tool(*argv(cell.command), timeout=30)

                self.assertEqual((result.status, result.stderr, result.stdout),
                                 (cell.status, cell.message, b""))
                expected = {"original": cell.original, "target": TARGET, "foreign": FOREIGN,
                            "absent": None}[cell.store]
                self.assert_store(box, expected)
                if tagged(expected) == tagged(value_before):
                    # Goal reached or refused: either way, no write at all.
                    self.assertEqual(box.fingerprint(store_entry(SERVICE)), store_before)
                self.assertEqual(box.fingerprint(store_entry(OTHER_SERVICE)), neighbour_before)

                if cell.backup == "kept":
                    self.assertEqual(box.fingerprint(BACKUP), backup_before)
                    self.assertEqual(box.listdir(STATE), state_before)
                elif cell.backup == "written":
                    _, service, addresses = COMMANDS[cell.command]
                    self.assert_backup_of(box, service, cell.original, addresses)
                    self.assertEqual(box.listdir(STATE), ["dns-original.plist", "dnsctl.lock"])
                else:
                    self.assertIn(cell.backup, ("none", "removed"))
                    self.assertEqual(box.listdir(STATE), ["dnsctl.lock"])
                    if cell.backup == "none":
                        self.assertEqual(state_before, ["dnsctl.lock"])

    def test_a_backup_without_original_has_exactly_four_entries(self):
        with Sandbox() as box:
            reach(box, "B", ABSENT)
            backup = sb.read_backup(box)
            self.assertEqual(sorted(backup), ["FormatVersion", "OriginalExists", "ServiceID", "TargetDNS"])
            self.assertIs(backup["OriginalExists"], False)

    def test_whole_cycle_gives_back_what_was_there(self):
        for original in (ORIGINAL, ABSENT):
            with self.subTest(original=original), Sandbox() as box:
                reach(box, "A", original)
                matches = ["target-matches", SERVICE] + ADDRESSES
                steps = [
                    (["snapshot", SERVICE] + ADDRESSES, 0, b"", original),
                    (matches, 1, b"", original),
                    (["apply", SERVICE] + ADDRESSES, 0, b"", TARGET),
                    (matches, 0, b"", TARGET),
                    (["restore"], 0, b"", original),
                    (matches, 1, b"", original),
                    # Restored is not finished: the transaction may run again.
                    (["apply", SERVICE] + ADDRESSES, 0, b"", TARGET),
                    (["restore"], 0, b"", original),
                    (["restore"], 0, b"", original),
                    (["discard-backup"], 0, b"", original),
                    (["apply", SERVICE] + ADDRESSES, 78, NO_SNAPSHOT, original),
                    (["restore"], 0, b"", original),
                    (["discard-backup"], 0, b"", original),
                ]
                for args, status, stderr, store in steps:
                    result = box.tool(*args, timeout=30)
                    self.assertEqual((result.status, result.stderr, result.stdout), (status, stderr, b""), args)
                    self.assert_store(box, store)
                self.assertEqual(box.listdir(STATE), ["dnsctl.lock"])
                self.assertEqual(tagged(get_dns(box, OTHER_SERVICE)), tagged(NEIGHBOUR))


class Failures(unittest.TestCase):
    """The outcomes that no state of the table produces: bad command lines,
    a store that cannot be read or will not take a write, and a backup that
    cannot be written or removed."""

    def run_unchanged(self, box, args, status, stderr):
        """The run fails as given and changes neither the state tree nor the
        store in the least."""
        before = (box.fingerprint("Library"), box.fingerprint(sb.STORE_DIR))
        result = box.tool(*args, timeout=30)
        self.assertEqual((result.status, result.stderr, result.stdout), (status, stderr, b""), args)
        self.assertEqual((box.fingerprint("Library"), box.fingerprint(sb.STORE_DIR)), before, args)

    def test_arguments_are_judged_before_the_backup(self):
        bad_service = plain("invalid network service UUID")
        bad_addresses = plain("DNS addresses must be distinct canonical public IPv4 literals")
        cases = [
            ([SERVICE], 64, USAGE),
            ([SERVICE] + ADDRESSES + ["8.8.8.8"], 64, USAGE),
            (["not-a-uuid", "01.1.1.1"], 65, bad_service),
            ([SERVICE, "1.1.1.1", "1.1.1.1"], 65, bad_addresses),
            ([SERVICE, "10.0.0.1"], 65, bad_addresses),
        ]
        for word in ("snapshot", "apply"):
            for args, status, stderr in cases:
                with self.subTest(word=word, args=args), Sandbox() as box:
                    reach(box, "E, mode 0644", ORIGINAL)
                    self.run_unchanged(box, [word] + args, status, stderr)

    def test_the_store_is_read_only_when_the_command_needs_it(self):
        # A string where the DNS dictionary belongs cannot be read as one:
        # commands that need the store stop on it, the others never look.
        verify_failed = plain("could not verify restored DNS state")
        cases = [
            ("A", "snapshot same", 69, STORE_UNREADABLE),
            ("B", "apply same", 69, STORE_UNREADABLE),
            ("C", "restore", 69, STORE_UNREADABLE),
            ("B", "restore", 69, STORE_UNREADABLE),
            ("B", "discard-backup", 69, verify_failed),
            # The reading comes before the backup is judged.
            ("B", "snapshot other service", 69, STORE_UNREADABLE),
            ("A", "apply same", 78, NO_SNAPSHOT),
            ("A", "restore", 0, b""),
            ("A", "discard-backup", 0, b""),
            ("B", "apply other", 75, APPLY_MISMATCH),
            ("E, mode 0644", "snapshot same", 78, UNUSABLE),
            ("E, mode 0644", "apply same", 78, UNUSABLE),
            ("E, mode 0644", "restore", 78, UNUSABLE),
            ("E, mode 0644", "discard-backup", 78, UNUSABLE),
        ]
        for state, command, status, stderr in cases:
            with self.subTest(state=state, command=command), Sandbox() as box:
                reach(box, state, ORIGINAL)
                _, service, _ = COMMANDS[command]
                set_dns(box, service or SERVICE, "ServerAddresses")
                self.run_unchanged(box, argv(command), status, stderr)

    def test_a_store_that_refuses_the_write_leaves_both_as_they_were(self):
        cases = [
            ("B", "apply same", ORIGINAL, "macOS rejected the DNS target"),
            ("B", "apply same", ABSENT, "macOS rejected the DNS target"),
            ("C", "restore", ORIGINAL, "macOS rejected the original DNS dictionary"),
            ("C", "restore", ABSENT, "macOS rejected the original DNS dictionary"),
        ]
        for state, command, original, text in cases:
            with self.subTest(state=state, command=command, original=original), Sandbox() as box:
                reach(box, state, original)
                box.read_only.append(sb.STORE_DIR)
                self.run_unchanged(box, argv(command), 69, plain(text))
                # Once the store takes writes again, the same command finishes the step.
                box.read_only.clear()
                run_ok(box, *argv(command))

    def stage_and_record(self, stage, args):
        with Sandbox() as box:
            stage(box)
            result, calls = faults.record(box, args)
            self.assertEqual((result.status, result.stderr), (0, b""))
            return calls

    def test_snapshot_that_cannot_write_its_backup(self):
        args = ["snapshot", SERVICE] + ADDRESSES
        calls = self.stage_and_record(lambda box: reach(box, "A", ORIGINAL), args)
        created = faults.find_calls(calls, "openat", ".dns-original.")[0]
        after = calls[calls.index(created):]
        file_sync, directory_sync = faults.find_calls(after, "fsync")[:2]
        payload = faults.find_calls(after, "write")[0]
        cases = [
            (payload, "ENOSPC", b"No space left on device", False),
            (file_sync, "EIO", b"Input/output error", False),
            # The new backup took its name; only its directory entry may not
            # be durable. The run still reports the failure.
            (directory_sync, "EIO", b"Input/output error", True),
        ]
        for call, error, text, in_place in cases:
            with self.subTest(call=call, error=error), Sandbox() as box:
                reach(box, "A", ORIGINAL)
                result = faults.fail_nth(box, args, call.name, call.ordinal, error=error, timeout=30)
                self.assertEqual(
                    (result.status, result.stderr),
                    (74, b"ovrik-dnsctl: could not durably snapshot the original DNS dictionary: " + text + b"\n"))
                self.assertEqual(box.listdir(STATE),
                                 ["dns-original.plist", "dnsctl.lock"] if in_place else ["dnsctl.lock"])
                self.assertEqual(tagged(get_dns(box, SERVICE)), tagged(ORIGINAL))

    def test_snapshot_never_replaces_a_backup_that_appeared_while_it_wrote(self):
        args = ["snapshot", SERVICE] + ADDRESSES
        calls = self.stage_and_record(lambda box: reach(box, "A", ORIGINAL), args)
        created = faults.find_calls(calls, "openat", ".dns-original.")[0]
        with Sandbox() as box:
            reach(box, "A", ORIGINAL)
            # Hold the run once its temporary file exists, and meanwhile let
            # another transaction's backup take the final name.
            process = box.popen(faults.tamper_command(args, "openat", str(created.ordinal), delay_exit="2s"))
            try:
                deadline = time.monotonic() + 30
                while not any(name.endswith(".tmp") for name in box.listdir(STATE)):
                    self.assertLess(time.monotonic(), deadline, "the temporary file never appeared")
                    self.assertIsNone(process.poll(), "the run ended before it made its temporary file")
                    time.sleep(0.005)
            except BaseException:
                process.kill()
                process.wait()
                raise
            competitor = sb.binary(envelope(OTHER_SERVICE, None, REORDERED))
            box.make_file(BACKUP, competitor)
            stdout, stderr = process.communicate(timeout=30)
            self.assertEqual((process.returncode, stderr, stdout),
                             (75, superseded("another DNS transaction created the backup"), b""))
            self.assertEqual(box.read(BACKUP), competitor)
            self.assertEqual(box.listdir(STATE), ["dns-original.plist", "dnsctl.lock"])

    def test_discard_that_cannot_remove_the_backup(self):
        calls = self.stage_and_record(lambda box: reach(box, "B", ORIGINAL), ["discard-backup"])
        removal = faults.find_calls(calls, "unlinkat", "dns-original.plist")[0]
        directory_sync = faults.find_calls(calls[calls.index(removal):], "fsync")[0]
        cases = [
            (removal, "could not discard the verified DNS backup", True),
            (directory_sync, "could not durably record DNS backup removal", False),
        ]
        for call, text, kept in cases:
            with self.subTest(call=call), Sandbox() as box:
                reach(box, "B", ORIGINAL)
                backup_before = box.fingerprint(BACKUP)
                result = faults.fail_nth(box, ["discard-backup"], call.name, call.ordinal, error="EIO", timeout=30)
                self.assertEqual((result.status, result.stderr),
                                 (74, b"ovrik-dnsctl: " + text.encode() + b": Input/output error\n"))
                self.assertEqual(box.fingerprint(BACKUP), backup_before if kept else {})
                self.assertEqual(tagged(get_dns(box, SERVICE)), tagged(ORIGINAL))


if __name__ == "__main__":
    unittest.main()
