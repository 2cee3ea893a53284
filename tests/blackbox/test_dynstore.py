"""The dynamic store across processes, through the dynstore inspector: what
one run sets the next run reads exactly, only root changes the store, and the
exit status tells success (0), absence (1) and failure (2)."""

import datetime
import plistlib
import unittest

from sandbox import AS_USER, STORE_DIR, Sandbox, binary, tagged

DNS_KEY = "Setup:/Network/Service/0F6A3C1E-2B4D-4E8F-9A7C-5D1B3E2F4A6C/DNS"
DNS = {"ServerAddresses": ["1.1.1.1", "9.9.9.9"], "SearchOrder": 5000}
MAX_VALUE = 4 << 20


def entry(key):
    """Sandbox path of the file that holds `key`."""
    return STORE_DIR + "/" + key.encode().hex()


class DynstoreTest(unittest.TestCase):
    def setUp(self):
        self.box = Sandbox(with_app_support=False)
        self.addCleanup(self.box.cleanup)

    def set_value(self, key, value, **kwargs):
        return self.box.dynstore("set", key, "-", stdin=binary(value), **kwargs)

    def assert_set(self, key, value):
        result = self.set_value(key, value)
        self.assertEqual((result.status, result.stdout, result.stderr), (0, b"", b""), result)

    def assert_holds(self, key, value):
        result = self.box.dynstore("get", "--binary", key)
        self.assertEqual((result.status, result.stderr), (0, b""), result)
        self.assertTrue(result.stdout.startswith(b"bplist00"), result.stdout[:40])
        self.assertEqual(tagged(plistlib.loads(result.stdout)), tagged(value))

    def assert_failed(self, result):
        """Status 2, nothing on standard output, one "dynstore: " line on error."""
        self.assertEqual(result.status, 2, result)
        self.assertEqual(result.stdout, b"", result)
        self.assertTrue(result.stderr.startswith(b"dynstore: "), result)
        self.assertEqual(result.stderr.count(b"\n"), 1, result)
        self.assertTrue(result.stderr.endswith(b"\n"), result)

    def test_values_set_by_one_run_are_read_exactly_by_the_next(self):
        values = {
            "dns dictionary": DNS,
            "not a dictionary": "plain string \u00e9\u4e2d\U0001f600",
            "every kind nested": {
                "flags": [True, False],
                "numbers": [0, -5, 2 ** 62, 1.5, -0.25],
                "blob": bytes(range(256)),
                "when": datetime.datetime(2024, 2, 29, 12, 30, 15),
                "deep": {"a": [{"b": []}, {}]},
            },
            "empty dictionary": {},
        }
        for name, value in values.items():
            with self.subTest(name):
                self.assert_set(DNS_KEY, value)
                self.assert_holds(DNS_KEY, value)

    def test_set_reads_a_file_as_well_as_standard_input(self):
        self.box.make_file("tmp/value.plist", binary(DNS), mode=0o644)
        result = self.box.dynstore("set", DNS_KEY, "/tmp/value.plist")
        self.assertEqual(result.status, 0, result)
        self.assert_holds(DNS_KEY, DNS)

    def test_get_prints_an_xml_property_list(self):
        self.assert_set(DNS_KEY, DNS)
        result = self.box.dynstore("get", DNS_KEY)
        self.assertEqual((result.status, result.stderr), (0, b""), result)
        self.assertTrue(result.stdout.startswith(b"<?xml"), result)
        self.assertEqual(tagged(plistlib.loads(result.stdout)), tagged(DNS))

    def test_list_prints_every_key_once_in_byte_order(self):
        result = self.box.dynstore("list")
        self.assertEqual((result.status, result.stdout, result.stderr), (0, b"", b""), result)

        keys = ["State:/Network/Global/DNS", DNS_KEY, "b", "a/\u00e9", "Setup:/"]
        for key in keys:
            self.assert_set(key, True)
        self.assert_set("b", False)
        result = self.box.dynstore("list")
        self.assertEqual(result.status, 0, result)
        expected = sorted(key.encode() for key in keys)
        self.assertEqual(result.stdout, b"".join(key + b"\n" for key in expected))

    def test_remove_makes_the_key_absent(self):
        self.assert_set(DNS_KEY, DNS)
        self.assert_set("other", DNS)
        result = self.box.dynstore("remove", DNS_KEY)
        self.assertEqual((result.status, result.stdout, result.stderr), (0, b"", b""), result)
        for request in (["get", DNS_KEY], ["get", "--binary", DNS_KEY], ["remove", DNS_KEY]):
            with self.subTest(request):
                result = self.box.dynstore(*request)
                self.assertEqual((result.status, result.stdout, result.stderr), (1, b"", b""), result)
        self.assertEqual(self.box.dynstore("list").stdout, b"other\n")
        self.assert_holds("other", DNS)

    def test_absent_store_means_absent_keys(self):
        for request in (["get", DNS_KEY], ["remove", DNS_KEY]):
            with self.subTest(request):
                result = self.box.dynstore(*request)
                self.assertEqual((result.status, result.stdout, result.stderr), (1, b"", b""), result)
        self.assertIsNone(self.box.listdir(STORE_DIR), "reading must not create the store")

    def test_bad_requests_fail_with_one_line(self):
        requests = [
            ([], None),
            (["frobnicate"], None),
            (["list", "extra"], None),
            (["get"], None),
            (["get", "--binary"], None),
            (["get", "a", "b"], None),
            (["set", "k"], None),
            (["remove"], None),
            (["get", ""], None),
            (["get", "k" * 128], None),
            (["set", "k", "/no/such/file"], None),
            (["set", "k", "-"], b"not a property list at all"),
            (["set", "k", "-"], b""),
            # Well-formed, but no reader would accept a value that large.
            (["set", "k", "-"], binary({"blob": bytes(MAX_VALUE)})),
        ]
        for argv, stdin in requests:
            with self.subTest(argv=argv, stdin=None if stdin is None else stdin[:30]):
                self.assert_failed(self.box.dynstore(*argv, stdin=stdin))
        self.assertIsNone(self.box.listdir(STORE_DIR), "no failed request may create the store")

    def test_store_is_a_root_owned_directory_of_root_owned_entries(self):
        self.assert_set(DNS_KEY, DNS)
        self.assert_set(DNS_KEY, {"SearchOrder": 1})
        self.assertEqual(self.box.describe(STORE_DIR), ("dir", 0, 0, 0o755))
        self.assertEqual(self.box.describe(entry(DNS_KEY)), ("file", 0, 0, 0o644))
        # Replaced whole: no temporary file is left beside the entry.
        self.assertEqual(self.box.listdir(STORE_DIR), [DNS_KEY.encode().hex()])

    def test_unsafe_or_damaged_entry_is_a_failure_not_absence(self):
        def group_writable():
            self.box.own(entry(DNS_KEY), 0, 0, 0o664)

        def foreign_owner():
            self.box.own(entry(DNS_KEY), 1000, 1000, 0o644)

        def corrupt():
            with open(self.box.path(entry(DNS_KEY)), "r+b") as handle:
                handle.write(b"bplist00\xff\xff\xff\xff")

        def symbolic_link():
            self.box.make_file("run/elsewhere", binary(DNS), mode=0o644)
            self.box.make_symlink(entry(DNS_KEY), "/run/elsewhere")

        for tamper in (group_writable, foreign_owner, corrupt, symbolic_link):
            with self.subTest(tamper.__name__):
                if tamper is symbolic_link:
                    self.box.dynstore("remove", DNS_KEY)
                else:
                    self.assert_set(DNS_KEY, DNS)
                tamper()
                self.assert_failed(self.box.dynstore("get", DNS_KEY))
                self.assert_failed(self.box.dynstore("get", "--binary", DNS_KEY))

    def test_only_root_changes_the_store(self):
        # Before the store exists: a refused write must not create it either.
        self.assert_failed(self.set_value(DNS_KEY, DNS, wrapper=AS_USER))
        self.assertIsNone(self.box.listdir(STORE_DIR))

        self.assert_set(DNS_KEY, DNS)
        before = self.box.fingerprint("run")
        for request, stdin in ((["set", DNS_KEY, "-"], binary({"x": 1})), (["set", "new", "-"], binary(1)),
                               (["remove", DNS_KEY], None)):
            with self.subTest(request):
                result = self.box.dynstore(*request, stdin=stdin, wrapper=AS_USER)
                self.assert_failed(result)
                self.assertIn(b"permission denied", result.stderr)
        self.assertEqual(self.box.fingerprint("run"), before)

        # Reading stays open to everyone, as with the system's own store.
        result = self.box.dynstore("get", "--binary", DNS_KEY, wrapper=AS_USER)
        self.assertEqual(result.status, 0, result)
        self.assertEqual(tagged(plistlib.loads(result.stdout)), tagged(DNS))


if __name__ == "__main__":
    unittest.main()
