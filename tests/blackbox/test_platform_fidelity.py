"""Where the tool's answers on macOS depend on CoreFoundation's own rules,
the same run off Apple must give the same answer: which values are equal,
and which binary property lists the platform's reader would accept."""

import plistlib
import struct
import unittest

import sandbox as sb
from envelopes import ADDRESSES, SERVICE, TARGET, UNUSABLE, envelope, run_ok
from sandbox import BACKUP, STATE, Sandbox, get_dns, set_dns, tagged, write_backup

NOT_ACTIVE = b"ovrik-dnsctl: superseded: backup retained because the original DNS dictionary is not active\n"


def trailer_fault(document):
    """None when `document` is laid out as CoreFoundation's reader requires
    (offsets that reach the offset table's start, references that hold the
    object count, the table ending where the trailer begins), else what is
    wrong. Python's plistlib reads documents that break the rule, so it
    cannot stand in for this check."""
    if len(document) < 40 or not document.startswith(b"bplist00"):
        return "not a binary property list"
    offset_size, ref_size = document[-26], document[-25]
    count, _, table = struct.unpack(">QQQ", document[-24:])

    def needed(value):
        return max(1, (value.bit_length() + 7) // 8)

    if offset_size < needed(table):
        return "%d-byte offsets cannot reach the offset table at %d" % (offset_size, table)
    if ref_size < needed(count):
        return "%d-byte references cannot hold %d objects" % (ref_size, count)
    if len(document) != table + count * offset_size + 32:
        return "%d bytes, not table %d + %d * %d + 32" % (len(document), table, count, offset_size)
    return None


class Equality(unittest.TestCase):
    def test_zero_and_negative_zero_are_different_dictionaries(self):
        """The store must show the original exactly before the backup goes;
        0.0 and -0.0 differ there as they do in CoreFoundation."""
        def original(value):
            return {"ServerAddresses": ["192.168.1.1"], "Options": {"timeout": value}}

        cases = [
            # (in the backup's original, in the store, status)
            (0.0, -0.0, 75),
            (-0.0, 0.0, 75),
            (0, -0.0, 75),
            (0.0, 0.0, 0),
            (-0.0, -0.0, 0),
            (0, 0.0, 0),
        ]
        for recorded, current, status in cases:
            with self.subTest(recorded=recorded, current=current), Sandbox() as box:
                box.make_proper_tree()
                set_dns(box, SERVICE, original(current))
                write_backup(box, envelope(original(recorded)))
                backup_before = box.fingerprint(BACKUP)

                result = box.tool("discard-backup", timeout=30)

                self.assertEqual((result.status, result.stdout, result.stderr),
                                 (status, b"", NOT_ACTIVE if status else b""))
                if status:
                    self.assertEqual(box.fingerprint(BACKUP), backup_before)
                else:
                    self.assertEqual(box.listdir(STATE), ["dnsctl.lock"])
                stored = get_dns(box, SERVICE)["Options"]["timeout"]
                self.assertEqual((tagged(stored), str(stored)), (tagged(current), str(current)))


class WrittenDocuments(unittest.TestCase):
    def test_the_backup_and_the_store_entry_are_laid_out_for_the_platform(self):
        """A 29-character search domain puts the backup's offset table at
        byte 256 while its last object starts below 256: the offsets must
        still be two bytes wide."""
        original = {"ServerAddresses": ["192.168.100.100"],
                    "SearchDomains": ["xxxxxxxxxxxxxxxxxxxxx.example"], "SearchOrder": 1}
        with Sandbox() as box:
            box.make_proper_tree()
            set_dns(box, SERVICE, original)

            result = box.tool("snapshot", SERVICE, *ADDRESSES, timeout=30)
            self.assertEqual((result.status, result.stdout, result.stderr), (0, b"", b""))

            backup = box.read(BACKUP)
            self.assertEqual(struct.unpack(">Q", backup[-8:])[0], 256, "the case this test is about")
            self.assertIsNone(trailer_fault(backup))
            self.assertEqual(tagged(sb.read_backup(box)), tagged(envelope(original)))
            self.assertIsNone(trailer_fault(box.read(sb.store_entry(SERVICE))))


class DamagedBackups(unittest.TestCase):
    def test_a_flipped_bit_that_empties_a_string_leaves_the_backup_malformed(self):
        """One bit turns the UTF-16 marker of "köln.com" (0x68) into that of
        a string of no characters (0x60). The platform refuses such a
        document, so the backup is malformed (78) and nothing changes: read
        as SearchDomains [""], restore would put an altered original in
        force. Its undamaged twin restores."""
        original = {"ServerAddresses": ["192.168.1.1"], "SearchDomains": ["köln.com"]}
        for flipped in (False, True):
            with self.subTest(flipped=flipped), Sandbox() as box:
                box.make_proper_tree()
                set_dns(box, SERVICE, original)
                run_ok(self, box.tool("snapshot", SERVICE, *ADDRESSES, timeout=30))
                run_ok(self, box.tool("apply", SERVICE, *ADDRESSES, timeout=30))
                if flipped:
                    damaged = bytearray(box.read(BACKUP))
                    marker = damaged.index("köln.com".encode("utf-16-be")) - 1
                    self.assertEqual(damaged[marker], 0x68)
                    damaged[marker] ^= 0x08
                    self.assertEqual(plistlib.loads(bytes(damaged))["OriginalDNS"]["SearchDomains"], [""],
                                     "a lenient reader takes the damage for a value")
                    with open(box.path(BACKUP), "r+b") as handle:
                        handle.write(damaged)
                backup_before = box.fingerprint(BACKUP)

                result = box.tool("restore", timeout=30)

                if flipped:
                    self.assertEqual((result.status, result.stdout, result.stderr), (78, b"", UNUSABLE))
                    self.assertEqual(box.fingerprint(BACKUP), backup_before)
                    self.assertEqual(tagged(get_dns(box, SERVICE)), tagged(TARGET))
                else:
                    run_ok(self, result)
                    self.assertEqual(tagged(get_dns(box, SERVICE)), tagged(original))


if __name__ == "__main__":
    unittest.main()
