"""The backup envelope as the tool reads it from a file it did not write.

Every backup here is written by plistlib or by sandbox.bplist, neither of
which shares code with the tool's serialiser, and placed as a root-private
file. A rule that the reader only appears to enforce because its own writer
happens to follow it shows up here; so does a reader that trusts a shape
its writer never produces.
"""

import plistlib
import unittest

from envelopes import (ADDRESSES, MISSING, ORIGINAL, SERVICE, TARGET, UNUSABLE, edited, envelope,
                       run_ok)
from sandbox import (BACKUP, STATE, Sandbox, SizedInt, binary, bplist, get_dns, set_dns, tagged,
                     write_backup)

WITH_ORIGINAL = envelope(ORIGINAL)
WITHOUT_ORIGINAL = envelope(None)


def target(changes):
    return edited(TARGET, changes)


def with_original(changes):
    return binary(edited(WITH_ORIGINAL, changes))


def without_original(changes):
    return binary(edited(WITHOUT_ORIGINAL, changes))


def hyphen_moved():
    """The first hyphen one position to the right: still 36 characters."""
    return SERVICE[:8] + SERVICE[9] + "-" + SERVICE[10:]


# (label, backup bytes). Each breaks exactly one rule of an otherwise valid
# envelope; the store holds ORIGINAL, so a reader that let one through
# would confirm it and, on discard-backup, delete the file.
REJECTED = [
    ("format version 2", with_original({"FormatVersion": 2})),
    ("format version 0", with_original({"FormatVersion": 0})),
    ("format version as a string", with_original({"FormatVersion": "1"})),
    ("format version as a boolean", with_original({"FormatVersion": True})),
    ("format version 2**31", with_original({"FormatVersion": 2 ** 31})),
    # 1 in its low 32 bits: a conversion that truncates would accept it.
    ("format version 2**32 + 1", with_original({"FormatVersion": 2 ** 32 + 1})),
    ("format version missing", with_original({"FormatVersion": MISSING})),
    ("service id with one lower-case digit", with_original({"ServiceID": SERVICE[:-2] + "f8"})),
    ("service id all lower case", with_original({"ServiceID": SERVICE.lower()})),
    ("service id with a hyphen moved", with_original({"ServiceID": hyphen_moved()})),
    ("service id of 35 characters", with_original({"ServiceID": SERVICE[:-1]})),
    ("service id of 37 characters", with_original({"ServiceID": SERVICE + "0"})),
    ("service id with a non-hex character", with_original({"ServiceID": "G" + SERVICE[1:]})),
    # 36 characters but 37 bytes: the length rule counts bytes.
    ("service id ending in a two-byte character", with_original({"ServiceID": SERVICE[:-1] + "\u00e9"})),
    ("service id as data", with_original({"ServiceID": SERVICE.encode()})),
    ("service id missing", with_original({"ServiceID": MISSING})),
    ("original exists without an original", with_original({"OriginalDNS": MISSING})),
    ("original present but said not to exist", with_original({"OriginalExists": False})),
    ("original exists as the number 1", with_original({"OriginalExists": 1})),
    ("original exists as a string", with_original({"OriginalExists": "true"})),
    ("original exists missing", without_original({"OriginalExists": MISSING})),
    ("original as an array", with_original({"OriginalDNS": ORIGINAL["ServerAddresses"]})),
    # Five entries, the count of an envelope with an original.
    ("an extra key beside four", without_original({"Comment": "hand-made"})),
    ("an extra key beside five", with_original({"Comment": "hand-made"})),
    ("a known key in another case", without_original({"ServiceID": MISSING, "ServiceId": SERVICE})),
    ("target with three addresses", with_original({"TargetDNS": target(
        {"ServerAddresses": list(ADDRESSES) + ["8.8.8.8"]})})),
    ("target with no address", with_original({"TargetDNS": target({"ServerAddresses": []})})),
    ("target search order 5001", with_original({"TargetDNS": target({"SearchOrder": 5001})})),
    ("target search order as a string", with_original({"TargetDNS": target({"SearchOrder": "5000"})})),
    ("target search order 2**32 + 5000", with_original({"TargetDNS": target({"SearchOrder": 2 ** 32 + 5000})})),
    ("target search order missing", with_original({"TargetDNS": target({"SearchOrder": MISSING})})),
    ("target with a private address", with_original({"TargetDNS": target(
        {"ServerAddresses": ["1.1.1.1", "10.0.0.1"]})})),
    ("target with a duplicate address", with_original({"TargetDNS": target(
        {"ServerAddresses": ["1.1.1.1", "1.1.1.1"]})})),
    ("target with a non-canonical address", with_original({"TargetDNS": target(
        {"ServerAddresses": ["1.1.1.01"]})})),
    ("target with an address as a number", with_original({"TargetDNS": target(
        {"ServerAddresses": [16843009]})})),
    ("target with an extra key", with_original({"TargetDNS": target({"SearchDomains": ["example.com"]})})),
    ("target as an array", with_original({"TargetDNS": list(ADDRESSES)})),
    ("target missing", with_original({"TargetDNS": MISSING})),
    ("root an array", binary([WITH_ORIGINAL])),
    ("root a string", binary(SERVICE)),
    ("not a property list", b"FormatVersion=1\n"),
    ("a valid envelope cut short", binary(WITH_ORIGINAL)[:-1]),
]

# (label, backup bytes, what the store holds). Each is a valid envelope.
ACCEPTED = [
    ("with an original", binary(WITH_ORIGINAL), ORIGINAL),
    ("without an original", binary(WITHOUT_ORIGINAL), None),
    ("with an empty original", with_original({"OriginalDNS": {}}), {}),
    ("with a one-address target", with_original({"TargetDNS": target({"ServerAddresses": ["1.1.1.1"]})}),
     ORIGINAL),
    ("keys in reverse order", plistlib.dumps(dict(reversed(list(WITH_ORIGINAL.items()))),
                                             fmt=plistlib.FMT_BINARY, sort_keys=False), ORIGINAL),
    ("integers in 8 bytes", bplist(edited(WITH_ORIGINAL, {
        "FormatVersion": SizedInt(1, 8), "TargetDNS": target({"SearchOrder": SizedInt(5000, 8)})})), ORIGINAL),
    ("integers in 4 bytes", bplist(edited(WITH_ORIGINAL, {
        "FormatVersion": SizedInt(1, 4), "TargetDNS": target({"SearchOrder": SizedInt(5000, 4)})})), ORIGINAL),
]

# An original of every kind a DNS dictionary can carry, nested, with text
# outside ASCII and integers of every width.
RICH_ORIGINAL = {
    "ServerAddresses": ["192.168.1.1", "fd00::1"],
    "SearchDomains": ["home.arpa", "b\u00fcro.example", "\U0001f310.example"],
    "SearchOrder": 200000,
    "DomainName": "home.arpa",
    "ServerPort": 53,
    "SupplementalMatchOrder": -1,
    "Large": 2 ** 40,
    "Enabled": True,
    "Disabled": False,
    "Token": b"\x00\x01\xfe\xff",
    "Weight": 1.5,
    "Nested": {"Empty": {}, "List": [[], [1, "two"]]},
}


class EnvelopeRules(unittest.TestCase):
    def test_an_envelope_that_breaks_a_rule_is_refused_and_kept(self):
        for label, data in REJECTED:
            with self.subTest(label), Sandbox() as box:
                write_backup(box, data)
                set_dns(box, SERVICE, ORIGINAL)
                before = box.fingerprint()
                for command in (["restore"], ["discard-backup"]):
                    result = box.tool(*command)
                    self.assertEqual((result.status, result.stdout, result.stderr), (78, b"", UNUSABLE),
                                     (command, result))
                self.assertEqual(box.fingerprint(), before)
                self.assertEqual(tagged(get_dns(box, SERVICE)), tagged(ORIGINAL))

    def test_a_valid_envelope_from_another_writer_is_read(self):
        # discard-backup removes the file only after it decoded and its
        # original equalled what the store holds.
        for label, data, store in ACCEPTED:
            with self.subTest(label), Sandbox() as box:
                write_backup(box, data)
                if store is not None:
                    set_dns(box, SERVICE, store)
                run_ok(self, box.tool("discard-backup"))
                self.assertEqual(box.listdir(STATE), ["dnsctl.lock"])

    def test_a_whole_transaction_runs_on_a_backup_from_another_writer(self):
        with Sandbox() as box:
            write_backup(box, envelope(RICH_ORIGINAL))
            set_dns(box, SERVICE, RICH_ORIGINAL)
            backup = box.read(BACKUP)

            run_ok(self, box.tool("apply", SERVICE, *ADDRESSES))
            self.assertEqual(tagged(get_dns(box, SERVICE)), tagged(TARGET))
            # The identifier on the command line may be lower case; the
            # stored one is canonical, and they still belong together.
            run_ok(self, box.tool("snapshot", SERVICE.lower(), *ADDRESSES))
            self.assertEqual(box.read(BACKUP), backup)
            run_ok(self, box.tool("restore"))
            self.assertEqual(tagged(get_dns(box, SERVICE)), tagged(RICH_ORIGINAL))
            run_ok(self, box.tool("discard-backup"))
            self.assertEqual(box.listdir(STATE), ["dnsctl.lock"])


class WrittenEnvelope(unittest.TestCase):
    """What snapshot writes, as another reader sees it."""

    def assert_backup(self, box, expected):
        self.assertEqual(box.describe(BACKUP), ("file", 0, 0, 0o600))
        self.assertEqual(box.listdir(STATE), ["dns-original.plist", "dnsctl.lock"])
        data = box.read(BACKUP)
        self.assertTrue(data.startswith(b"bplist00"), data[:16])
        self.assertEqual(tagged(plistlib.loads(data)), tagged(expected))

    def test_snapshot_writes_exactly_the_envelope(self):
        cases = [("no entry", None), ("an entry", ORIGINAL), ("a rich entry", RICH_ORIGINAL), ("an empty entry", {})]
        for label, original in cases:
            with self.subTest(label), Sandbox() as box:
                box.make_proper_tree()
                if original is not None:
                    set_dns(box, SERVICE, original)
                run_ok(self, box.tool("snapshot", SERVICE.lower(), *ADDRESSES))
                self.assert_backup(box, envelope(original))

    def test_the_target_keeps_the_order_of_the_command_line(self):
        with Sandbox() as box:
            box.make_proper_tree()
            run_ok(self, box.tool("snapshot", SERVICE, "9.9.9.9", "1.1.1.1"))
            self.assert_backup(box, envelope(None, target({"ServerAddresses": ["9.9.9.9", "1.1.1.1"]})))


if __name__ == "__main__":
    unittest.main()
