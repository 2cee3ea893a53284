"""Our binary property lists against Python's plistlib, both ways.

plistlib writes, our reader and writer (through the test driver
plist_echo) read and write back, plistlib reads again: the value must come
back unchanged. And values built through the C calls the tool uses must
read in plistlib as the values Python expects. The driver itself also
checks that our output re-parses to a deep-equal value and that nothing
leaked; it needs no root paths, so it runs directly, not in a sandbox.
"""

import datetime
import math
import os
import plistlib
import random
import struct
import subprocess
import unittest

BUILD_DIR = os.path.abspath(os.environ.get("OVRIK_BUILD_DIR") or os.path.join(
    os.path.dirname(os.path.abspath(__file__)), "..", "..", "build", "release"))
ECHO = os.path.join(BUILD_DIR, "tests", "plist_echo")

REJECTED = 1


def run_echo(data, *arguments):
    result = subprocess.run([ECHO, *arguments], input=data, capture_output=True, timeout=60)
    return result.returncode, result.stdout


def binary(value):
    return plistlib.dumps(value, fmt=plistlib.FMT_BINARY, sort_keys=False)


def same(a, b):
    """Equality as the property-list values define it: NaN equals NaN, 0.0
    is not -0.0, and the kind matters (True is not 1, 1.0 is a real)."""
    if type(a) is not type(b):
        return False
    if isinstance(a, float):
        if math.isnan(a) or math.isnan(b):
            return math.isnan(a) and math.isnan(b)
        return a == b and math.copysign(1.0, a) == math.copysign(1.0, b)
    if isinstance(a, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict):
        return a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    return a == b


INTEGERS = [0, 1, 255, 256, 65535, 65536, 2**31 - 1, 2**31, 2**32 - 1, 2**32, 2**63 - 1,
            -1, -255, -256, -(2**31), -(2**31) - 1, -(2**63)]

CORPUS = {
    "integers": INTEGERS,
    "integers one by one": None,  # expanded below
    "reals": [0.0, 0.1, -2.5, 1e300, 5e-324, float("inf"), float("-inf"), float("nan")],
    # Apart from 0.0: plistlib's writer gives values equal as Python keys
    # one object, so in one list with 0.0 it would write -0.0 as 0.0.
    "negative zero": [-0.0, -2.5],
    "booleans": [True, False, [True, True, False]],
    "strings": ["", "a", "x" * 14, "x" * 15, "x" * 300, "caf\u00e9", "\u00c5ngstr\u00f6m",
                "\u65e5\u672c\u8a9e\u306e\u6587\u5b57", "\U0001F389\U0001F600", "mixed \u00e9 \U0001F389 ascii",
                "\u0000nul inside", "tab\tnewline\ncr\r"],
    "data": [b"", b"\x00", bytes(range(256)), b"\xff" * 1000],
    "dates": [datetime.datetime(2001, 1, 1), datetime.datetime(1970, 1, 1),
              datetime.datetime(1900, 6, 15, 12, 30, 45), datetime.datetime(2038, 1, 19, 3, 14, 8, 250000)],
    "empty containers": [[], {}, [[]], [{}], {"a": []}, {"b": {}}],
    "nested": {"a": [{"b": [{"c": [1, "two", {"d": b"three", "e": [[[[]]]]}]}]}]},
    "unicode keys": {"\u00e9": 1, "\u65e5": 2, "\U0001F389": 3, "": 4},
    "dns dictionary": {"ServerAddresses": ["1.1.1.1", "9.9.9.9"], "SearchOrder": 5000},
    "envelope": {"FormatVersion": 1, "ServiceID": "6F1A2B3C-4D5E-6F70-8192-A3B4C5D6E7F8",
                 "OriginalExists": True,
                 "OriginalDNS": {"ServerAddresses": ["10.0.0.53"], "SearchDomains": ["corp.example"],
                                 "DomainName": "corp.example"},
                 "TargetDNS": {"ServerAddresses": ["1.1.1.1"], "SearchOrder": 5000}},
    "many entries": {"key%05d" % i: [i, str(i)] for i in range(3000)},
    "many references": [str(i % 50) for i in range(1000)],
    "scalar root": "alone",
    # The last object starts below 256 but the offset table at 256: offsets
    # sized by the last object would be one byte, too narrow for the table.
    "string of 245 characters": "x" * 245,
}
del CORPUS["integers one by one"]
for number in INTEGERS:
    CORPUS["integer %d" % number] = number


def random_value(rng, depth=0):
    kinds = ["int", "real", "bool", "string", "data", "date"]
    if depth < 4:
        kinds += ["array", "dict"] * 2
    kind = rng.choice(kinds)
    if kind == "int":
        return rng.choice([rng.randint(-(2**63), 2**63 - 1), rng.randint(-300, 70000), rng.randint(0, 2**32)])
    if kind == "real":
        return rng.choice([rng.uniform(-1e6, 1e6), rng.random() * 10 ** rng.randint(-300, 300)])
    if kind == "bool":
        return rng.random() < 0.5
    if kind == "string":
        alphabet = "abcXYZ019 \u00e9\u00fc\u65e5\u672c\U0001F389\U00010348"
        return "".join(rng.choice(alphabet) for _ in range(rng.randint(0, 20)))
    if kind == "data":
        return bytes(rng.randrange(256) for _ in range(rng.randint(0, 40)))
    if kind == "date":
        return datetime.datetime(2001, 1, 1) + datetime.timedelta(seconds=rng.randint(-2**31, 2**31))
    if kind == "array":
        return [random_value(rng, depth + 1) for _ in range(rng.randint(0, 6))]
    return {random_value_key(rng): random_value(rng, depth + 1) for _ in range(rng.randint(0, 6))}


def random_value_key(rng):
    return "".join(rng.choice("kKé日🎉") for _ in range(rng.randint(0, 4)))


# What `plist_echo --built` writes, as Python reads it.
BUILT_VALUE = {
    "Numbers": [5000, -128, 32767, -(2**31), 2**63 - 1, -(2**32), 0.5, -1e-300],
    "Strings": ["", "caf\u00e9 \u65e5\u672c \U0001F389",
                "Setup:/Network/Service/6F1A2B3C-4D5E-6F70-8192-A3B4C5D6E7F8/DNS"],
    "True": True,
    "False": False,
    "Data": b"\x00\x01\xfe\xff",
    "Date": datetime.datetime(2020, 1, 6, 10, 40, 0, 500000),
    "Empty": {},
    "SameNumbers": [5000, -128, 32767, -(2**31), 2**63 - 1, -(2**32), 0.5, -1e-300],
}


class PlistlibDifferential(unittest.TestCase):

    def setUp(self):
        if not os.access(ECHO, os.X_OK):
            self.fail("test driver not built: %s" % ECHO)

    def assert_round_trip(self, value, name):
        status, out = run_echo(binary(value))
        self.assertEqual(status, 0, "%s: rejected or failed (status %d)" % (name, status))
        back = plistlib.loads(out)
        self.assertTrue(same(back, value), "%s: %r came back as %r" % (name, value, back))

    def test_plistlib_documents_survive_our_reader_and_writer(self):
        for name, value in CORPUS.items():
            with self.subTest(name):
                self.assert_round_trip(value, name)

    def test_random_values_survive_our_reader_and_writer(self):
        rng = random.Random(20240601)
        for number in range(300):
            value = random_value(rng)
            with self.subTest(number):
                self.assert_round_trip(value, "random value %d" % number)

    def test_a_date_holding_nan_comes_back_bit_for_bit(self):
        # No datetime holds NaN, so the date's bits are set by hand; the
        # payload bit shows that the bits are kept, not just any NaN.
        document = binary(datetime.datetime(2001, 1, 1))
        at = document.index(b"\x33") + 1
        document = document[:at] + struct.pack(">Q", 0x7FF8000000000001) + document[at + 8:]
        self.assertEqual(run_echo(document), (0, document))

    def test_values_built_through_the_c_calls_read_as_expected(self):
        status, out = run_echo(b"", "--built")
        self.assertEqual(status, 0)
        self.assertTrue(same(plistlib.loads(out, fmt=plistlib.FMT_BINARY), BUILT_VALUE),
                        plistlib.loads(out))

    def test_xml_form_reads_back_in_plistlib(self):
        # The XML form keeps dates to the second, and U+0000 has no XML
        # form; everything else comes back exactly.
        for name, value in CORPUS.items():
            if name == "dates":
                continue
            if name == "strings":
                value = [text for text in value if "\u0000" not in text]
            with self.subTest(name):
                status, out = run_echo(binary(value), "--xml")
                self.assertEqual(status, 0)
                self.assertTrue(out.startswith(b'<?xml version="1.0" encoding="UTF-8"?>\n<!DOCTYPE plist'))
                self.assertTrue(same(plistlib.loads(out, fmt=plistlib.FMT_XML), value), name)
        whole_seconds = ["tab\tnewline\ncr\r<&>", datetime.datetime(1, 1, 1), datetime.datetime(1900, 2, 28, 12, 30, 45),
                         datetime.datetime(1969, 12, 31, 23, 59, 59), datetime.datetime(2000, 2, 29),
                         datetime.datetime(9999, 12, 31, 23, 59, 59)]
        status, out = run_echo(binary(whole_seconds), "--xml")
        self.assertEqual(status, 0)
        self.assertEqual(plistlib.loads(out), whole_seconds)

    def test_documents_that_are_not_our_property_lists_are_rejected(self):
        good = binary({"a": [1, 2]})
        cases = {
            "UID": binary(plistlib.UID(3)),
            "integer past 64 signed bits": binary(2**64 - 1),
            "XML document": plistlib.dumps({"a": 1}, fmt=plistlib.FMT_XML),
            "empty input": b"",
            "truncated": good[:-1],
            "trailer zeroed": good[:-32] + bytes(32),
            "garbage": bytes(random.Random(7).randrange(256) for _ in range(500)),
        }
        for name, data in cases.items():
            with self.subTest(name):
                status, out = run_echo(data)
                self.assertEqual((status, out), (REJECTED, b""))


if __name__ == "__main__":
    unittest.main()
