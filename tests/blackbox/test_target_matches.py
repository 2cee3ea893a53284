"""target-matches from outside: its answer depends on the service's DNS
value in the store alone, compared by value with the target built from the
arguments, and it never writes anything, whatever it answers."""

import unittest

from sandbox import (STORE_DIR, USAGE, Sandbox, SizedInt, bplist, put_store_bytes, set_dns,
                     store_entry, write_backup)

SERVICE = "5A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D"
OTHER_SERVICE = "0F6A3C1E-2B4D-4E8F-9A7C-5D1B3E2F4A6C"
FIRST = "1.1.1.1"
SECOND = "9.9.9.9"
TARGET = {"ServerAddresses": [FIRST, SECOND], "SearchOrder": 5000}
ONE_ADDRESS_TARGET = {"ServerAddresses": [FIRST], "SearchOrder": 5000}

STORE_UNREADABLE = b"ovrik-dnsctl: could not read macOS DNS state\n"
BAD_SERVICE = b"ovrik-dnsctl: invalid network service UUID\n"
BAD_ADDRESSES = b"ovrik-dnsctl: DNS addresses must be distinct canonical public IPv4 literals\n"

# Every spelling of the one service: the key must be the same for all.
SPELLINGS = (SERVICE, SERVICE.lower(), "5a1B2c3D-4e5F-4a6B-8c7D-9e0F1a2B3c4D")


def with_entry(**changes):
    value = dict(TARGET)
    value.update(changes)
    return {key: item for key, item in value.items() if item is not None}


def stage_value(box, value):
    """Put the service's DNS value in place: a property-list value, the exact
    bytes of its store file, or None for no value while the store exists."""
    if isinstance(value, bytes):
        put_store_bytes(box, SERVICE, value)
    else:
        # Something else in the store, so that "no value" is an absent key
        # in a store that exists, not a store that was never created.
        set_dns(box, OTHER_SERVICE, {"ServerAddresses": ["8.8.8.8"]})
        set_dns(box, SERVICE, value)


class TargetMatches(unittest.TestCase):
    def setUp(self):
        self.box = Sandbox()
        self.addCleanup(self.box.cleanup)
        self.box.make_proper_tree()

    def check(self, args, status, stderr=b"", box=None):
        """Runs target-matches and requires the outcome and that neither the
        state tree nor the store changed in the least."""
        box = box or self.box
        before = (box.fingerprint("Library"), box.fingerprint(STORE_DIR))
        result = box.tool("target-matches", *args, timeout=30)
        self.assertEqual((result.status, result.stderr, result.stdout), (status, stderr, b""), args)
        self.assertEqual((box.fingerprint("Library"), box.fingerprint(STORE_DIR)), before, args)

    def test_answer_compares_the_stored_value_with_the_target(self):
        cases = [
            ("the target itself", TARGET, [FIRST, SECOND], 0),
            # The store hands back whatever width the number was written
            # with; 5000 is 5000 however it is stored.
            ("SearchOrder in 8 bytes, keys in the other order",
             bplist({"SearchOrder": SizedInt(5000, 8), "ServerAddresses": [FIRST, SECOND]}),
             [FIRST, SECOND], 0),
            ("SearchOrder in 4 bytes", bplist({"ServerAddresses": [FIRST, SECOND],
                                               "SearchOrder": SizedInt(5000, 4)}), [FIRST, SECOND], 0),
            ("one address, empty second argument", ONE_ADDRESS_TARGET, [FIRST, ""], 0),
            ("one address", ONE_ADDRESS_TARGET, [FIRST], 0),
            ("target plus one more entry", with_entry(SearchDomains=["example.com"]), [FIRST, SECOND], 1),
            ("SearchOrder 5001", with_entry(SearchOrder=5001), [FIRST, SECOND], 1),
            ("SearchOrder as a string", with_entry(SearchOrder="5000"), [FIRST, SECOND], 1),
            ("no SearchOrder", with_entry(SearchOrder=None), [FIRST, SECOND], 1),
            ("addresses in the other order", TARGET, [SECOND, FIRST], 1),
            ("one-address target against both", TARGET, [FIRST], 1),
            ("two-address target against one", ONE_ADDRESS_TARGET, [FIRST, SECOND], 1),
            ("an empty dictionary", {}, [FIRST, SECOND], 1),
            ("no value", None, [FIRST, SECOND], 1),
        ]
        for label, value, addresses, status in cases:
            with self.subTest(label), Sandbox() as box:
                box.make_proper_tree()
                stage_value(box, value)
                for spelling in SPELLINGS:
                    self.check([spelling] + addresses, status, box=box)

    def test_no_store_at_all_and_another_services_target_are_not_in_force(self):
        self.check([SERVICE, FIRST, SECOND], 1)
        set_dns(self.box, OTHER_SERVICE, TARGET)
        self.check([SERVICE, FIRST, SECOND], 1)

    def test_a_value_that_cannot_be_read_as_a_dictionary_is_a_failure_not_a_mismatch(self):
        cases = [
            ("a string", bplist("1.1.1.1")),
            ("a number", bplist(5000)),
            ("an array", bplist([FIRST, SECOND])),
            ("bytes that are no property list", b"bplist00 but nothing after"),
        ]
        for label, data in cases:
            with self.subTest(label):
                put_store_bytes(self.box, SERVICE, data)
                self.check([SERVICE, FIRST, SECOND], 69, STORE_UNREADABLE)

    def test_a_store_entry_that_others_could_have_written_is_not_trusted(self):
        put_store_bytes(self.box, SERVICE, bplist(TARGET))
        self.box.own(store_entry(SERVICE), 0, 0, 0o666)
        self.check([SERVICE, FIRST, SECOND], 69, STORE_UNREADABLE)

    def test_bad_command_lines_are_refused_before_the_store_is_read(self):
        # A value that would fail the read shows that the store was not reached.
        put_store_bytes(self.box, SERVICE, bplist("not a dictionary"))
        cases = [
            ([], 64, USAGE),
            ([SERVICE], 64, USAGE),
            (["not-a-uuid"], 64, USAGE),
            ([SERVICE, FIRST, SECOND, "8.8.8.8"], 64, USAGE),
            (["{%s}" % SERVICE[1:-1], "01.1.1.1", "10.0.0.1"], 65, BAD_SERVICE),
            ([SERVICE[:-1], FIRST], 65, BAD_SERVICE),
            ([SERVICE.replace("-", "_"), FIRST], 65, BAD_SERVICE),
            ([SERVICE, FIRST, FIRST], 65, BAD_ADDRESSES),
            ([SERVICE, "10.0.0.1"], 65, BAD_ADDRESSES),
            ([SERVICE, FIRST, "192.168.1.1"], 65, BAD_ADDRESSES),
            ([SERVICE, "01.1.1.1"], 65, BAD_ADDRESSES),
            ([SERVICE, FIRST, " 9.9.9.9"], 65, BAD_ADDRESSES),
            ([SERVICE, ""], 65, BAD_ADDRESSES),
            ([SERVICE, "", SECOND], 65, BAD_ADDRESSES),
        ]
        for args, status, stderr in cases:
            with self.subTest(args=args):
                self.check(args, status, stderr)

    def test_the_backup_plays_no_part(self):
        others_backup = {
            "FormatVersion": 1, "ServiceID": OTHER_SERVICE, "OriginalExists": False,
            "TargetDNS": {"ServerAddresses": ["8.8.8.8"], "SearchOrder": 5000},
        }
        this_services_backup = dict(others_backup, ServiceID=SERVICE)
        backups = [
            ("no backup", None, {}),
            ("a backup of this service with another target", this_services_backup, {}),
            ("a backup of another service", others_backup, {}),
            ("an unsafe backup", others_backup, {"mode": 0o644}),
            ("a backup owned by another user", others_backup, {"uid": 1000}),
            ("a malformed backup", b"not a property list", {}),
        ]
        for label, backup, ownership in backups:
            for value, status in ((TARGET, 0), (None, 1), (ONE_ADDRESS_TARGET, 1)):
                with self.subTest(label, value=value), Sandbox() as box:
                    if backup is not None:
                        write_backup(box, backup, **ownership)
                    else:
                        box.make_proper_tree()
                    stage_value(box, value)
                    self.check([SERVICE, FIRST, SECOND], status, box=box)


if __name__ == "__main__":
    unittest.main()
