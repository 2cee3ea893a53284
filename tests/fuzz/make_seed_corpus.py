#!/usr/bin/env python3
"""Writes the seed corpus of the bplist reader's fuzz target.

Run once, and again only when the seeds should change; the files it writes
are committed. Most seeds are what Python's plistlib writes for values of
every kind; a few are crafted by hand to start the fuzzer near the
reader's limits (shared objects, self-reference, deep nesting, 16-byte
integers, 3-byte references). Output is deterministic.

usage: make_seed_corpus.py [DIRECTORY]   (default: corpus/bplist beside this file)
"""

import datetime
import os
import plistlib
import struct
import sys


def plistlib_seeds():
    dns = {"ServerAddresses": ["1.1.1.1", "9.9.9.9"], "SearchOrder": 5000}
    envelope = {
        "FormatVersion": 1,
        "ServiceID": "6F1A2B3C-4D5E-6F70-8192-A3B4C5D6E7F8",
        "OriginalExists": True,
        "OriginalDNS": {"ServerAddresses": ["10.0.0.53"], "SearchDomains": ["corp.example"]},
        "TargetDNS": dns,
    }
    return {
        "integers": [0, 255, 256, 65535, 65536, 2**31 - 1, 2**31, 2**32, 2**63 - 1, -1, -(2**63)],
        "unsigned-64": 2**64 - 1,
        "reals": [0.0, -0.0, 0.1, 1e300, float("inf"), float("nan")],
        "booleans": [True, False],
        "strings": ["", "Setup:/Network/Service", "caf\u00e9", "\u65e5\u672c\u8a9e", "\U0001F389", "x" * 20],
        "data": [b"", b"\x00\x01\xff", bytes(range(256))],
        "dates": [datetime.datetime(2001, 1, 1), datetime.datetime(1970, 1, 1), datetime.datetime(2038, 1, 19, 3, 14, 8)],
        "empty-containers": [[], {}, [[]], {"a": {}}],
        "nested": {"a": [{"b": [{"c": [1, 2, {"d": "e"}]}]}]},
        "dns": dns,
        "envelope": envelope,
        "envelope-without-original": {k: v for k, v in envelope.items() if k != "OriginalDNS"} | {"OriginalExists": False},
        "wide-references": [str(i) for i in range(300)],
        "big-dictionary": {"key%d" % i: i for i in range(100)},
        "uid": plistlib.UID(7),
        "scalar-root": "alone",
    }


def document(objects, ref_size=1, offset_size=1, top=0):
    """A bplist00 document of already-encoded objects."""
    out = bytearray(b"bplist00")
    offsets = []
    for obj in objects:
        offsets.append(len(out))
        out += obj
    table = len(out)
    for offset in offsets:
        out += offset.to_bytes(offset_size, "big")
    out += bytes(6) + bytes([offset_size, ref_size])
    out += struct.pack(">QQQ", len(objects), top, table)
    return bytes(out)


def crafted_seeds():
    return {
        "shared-objects": document([bytes([0xA2, i + 1, i + 1]) for i in range(20)] + [b"\x51x"]),
        "self-reference": document([b"\xA1\x00"]),
        "indirect-cycle": document([b"\xA1\x01", b"\xD1\x02\x00", b"\x51k"]),
        "deep-nesting": document([b"\xA1" + (i + 1).to_bytes(2, "big") for i in range(511)] + [b"\xA0"],
                                 ref_size=2, offset_size=2),
        # The largest 16-byte integer read alike everywhere: high half zero,
        # low half below 2^63.
        "int-16-bytes": document([b"\x14" + bytes(8) + (2**63 - 1).to_bytes(8, "big")]),
        "real-4-bytes": document([b"\x22" + struct.pack(">f", 1.5)]),
        "refs-3-bytes": document([b"\xA1\x00\x00\x01", b"\x09"], ref_size=3, offset_size=3),
        "duplicate-keys": document([b"\xD2\x01\x01\x02\x03", b"\x51k", b"\x09", b"\x08"]),
        "utf16-ascii": document([b"\x62\x00A\x00B"]),
        "long-count": document([b"\x5F\x10\x10" + b"y" * 16]),
    }


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    target = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "corpus", "bplist")
    os.makedirs(target, exist_ok=True)
    seeds = {name: plistlib.dumps(value, fmt=plistlib.FMT_BINARY, sort_keys=False)
             for name, value in plistlib_seeds().items()}
    seeds.update(crafted_seeds())
    for name, content in sorted(seeds.items()):
        with open(os.path.join(target, name + ".bplist"), "wb") as f:
            f.write(content)
    print("%d seeds in %s" % (len(seeds), target))


if __name__ == "__main__":
    main()
