#!/usr/bin/env python3
"""Writes the seed corpus of the backup decode fuzz target.

Run once, and again only when the seeds should change; the files it writes
are committed. Every seed comes from Python's plistlib (an independent
writer), a few of them damaged afterwards at the byte level. The name says
what the tool must make of the file when it stands as the backup:

  accept-*   load_backup returns 1
  reject-*   load_backup returns -1
  other      anything but a crash or a leak (the XML form, which the
             reader off Apple refuses and CoreFoundation reads)

The corpus replay unit test holds the tool to these prefixes, so a seed
whose verdict should change needs a new name, not only new bytes. Output is
deterministic.

usage: make_backup_corpus.py [DIRECTORY]   (default: corpus/backup beside this file)
"""

import datetime
import os
import plistlib
import sys

SERVICE = "6F1A2B3C-4D5E-6F70-8192-A3B4C5D6E7F8"
TARGET = {"ServerAddresses": ["1.1.1.1", "9.9.9.9"], "SearchOrder": 5000}
ORIGINAL = {"ServerAddresses": ["192.168.1.1"], "SearchDomains": ["home.arpa"]}
MISSING = object()


def envelope(original=ORIGINAL, target=TARGET, **changes):
    """The envelope a snapshot writes, with `changes` applied (MISSING
    removes a key). Keys keep the builder's order."""
    value = {"FormatVersion": 1, "ServiceID": SERVICE, "OriginalExists": original is not None}
    if original is not None:
        value["OriginalDNS"] = original
    value["TargetDNS"] = target
    for key, item in changes.items():
        if item is MISSING:
            value.pop(key, None)
        else:
            value[key] = item
    return value


def target(**changes):
    value = dict(TARGET)
    for key, item in changes.items():
        if item is MISSING:
            value.pop(key, None)
        else:
            value[key] = item
    return value


def rich_original():
    """An original that a real system could hold: every kind of value."""
    return {
        "ServerAddresses": ["10.0.0.53", "fd00::53"],
        "SearchDomains": ["corp.example", "example.net"],
        "DomainName": "corp.example",
        "SearchOrder": 200000,
        "Options": {"timeout": 2.5, "rotate": True, "attempts": -1},
        "SupplementalMatchDomains": [""],
        "Opaque": b"\x00\x01\xfe\xff",
        "Stamp": datetime.datetime(2024, 2, 29, 12, 0, 0),
        "Nested": [[{"depth": [1, [2, [3]]]}]],
    }


def accepted():
    return {
        "with-original": envelope(),
        "without-original": envelope(None),
        "empty-original": envelope({}),
        "rich-original": envelope(rich_original()),
        "one-address": envelope(target=target(ServerAddresses=["8.8.8.8"])),
        "original-equals-target": envelope(dict(TARGET)),
        "large-original": envelope({"key%04d" % i: "value%d" % i for i in range(500)}),
        "edge-public-addresses": envelope(target=target(ServerAddresses=["1.0.0.1", "223.255.255.254"])),
    }


def rejected():
    return {
        "format-version-2": envelope(FormatVersion=2),
        "format-version-0": envelope(FormatVersion=0),
        "format-version-string": envelope(FormatVersion="1"),
        "format-version-boolean": envelope(FormatVersion=True),
        "format-version-beyond-32-bits": envelope(FormatVersion=2**32 + 1),
        "format-version-missing": envelope(FormatVersion=MISSING),
        "service-id-lower-case": envelope(ServiceID=SERVICE.lower()),
        "service-id-35": envelope(ServiceID=SERVICE[:-1]),
        "service-id-37": envelope(ServiceID=SERVICE + "0"),
        "service-id-hyphen-moved": envelope(ServiceID=SERVICE[:7] + "-" + SERVICE[7] + SERVICE[9:]),
        "service-id-not-hex": envelope(ServiceID=SERVICE[:-1] + "G"),
        "service-id-overlong": envelope(ServiceID=SERVICE * 6),
        "service-id-non-ascii": envelope(ServiceID=SERVICE[:-1] + "\u00c9"),
        "service-id-data": envelope(ServiceID=SERVICE.encode()),
        "service-id-missing": envelope(ServiceID=MISSING),
        "original-exists-number": envelope(OriginalExists=1),
        "original-exists-string": envelope(OriginalExists="true"),
        "original-exists-missing": envelope(OriginalExists=MISSING),
        "original-true-without-original": envelope(OriginalDNS=MISSING),
        "original-false-with-original": envelope(OriginalExists=False),
        "original-an-array": envelope(OriginalDNS=["192.168.1.1"]),
        "original-a-string": envelope(OriginalDNS="192.168.1.1"),
        "extra-key-without-original": envelope(None, Comment="hand-edited"),
        "extra-key-with-original": envelope(Comment="hand-edited"),
        "extra-key-replacing-original": {k: v for k, v in envelope().items() if k != "OriginalDNS"} | {"OriginalDNs": ORIGINAL},
        "target-three-addresses": envelope(target=target(ServerAddresses=["1.1.1.1", "8.8.8.8", "9.9.9.9"])),
        "target-no-address": envelope(target=target(ServerAddresses=[])),
        "target-duplicate-address": envelope(target=target(ServerAddresses=["1.1.1.1", "1.1.1.1"])),
        "target-private-address": envelope(target=target(ServerAddresses=["192.168.1.1"])),
        "target-leading-zero": envelope(target=target(ServerAddresses=["01.1.1.1"])),
        "target-search-order-4999": envelope(target=target(SearchOrder=4999)),
        "target-search-order-string": envelope(target=target(SearchOrder="5000")),
        "target-search-order-missing": envelope(target=target(SearchOrder=MISSING)),
        "target-extra-key": envelope(target=target(SearchDomains=["example.com"])),
        "target-an-array": envelope(target=["1.1.1.1"]),
        "target-missing": envelope(TargetDNS=MISSING),
        "root-array": [envelope()],
        "root-string": SERVICE,
        "root-empty-dictionary": {},
    }


def with_wrapping_count(valid):
    """`valid` laid out again with 8-byte offsets and references, claiming
    2^61 more objects than its table holds: the count times the offset size
    wraps round to the table's true size, so only a check made before the
    multiplication refuses it."""
    trailer = valid[-32:]
    offset_size = trailer[6]
    count = int.from_bytes(trailer[8:16], "big")
    table = int.from_bytes(trailer[24:32], "big")
    offsets = [
        int.from_bytes(valid[table + i * offset_size : table + (i + 1) * offset_size], "big")
        for i in range(count)
    ]
    return (
        valid[:table]
        + b"".join(offset.to_bytes(8, "big") for offset in offsets)
        + bytes(6)
        + bytes([8, 8])
        + (2**61 + count).to_bytes(8, "big")
        + trailer[16:]
    )


def damaged(valid):
    """Byte-level damage to a valid document: what a torn write, a bad
    sector or a careless editor leaves."""
    trailer = len(valid) - 32
    return {
        "truncated-half": valid[: len(valid) // 2],
        "truncated-trailer": valid[:-1],
        "header-only": valid[:8],
        "bad-magic": b"xplist00" + valid[8:],
        # CoreFoundation reads any "bplist0X" header; only our reader off
        # Apple refuses version 01, so this verdict holds there alone.
        "header-version-01-refused-off-apple-only": b"bplist01" + valid[8:],
        "zeroed-trailer": valid[:trailer] + bytes(32),
        "object-count-huge": valid[: trailer + 8] + (2**62).to_bytes(8, "big") + valid[trailer + 16:],
        "object-count-wrapping": with_wrapping_count(valid),
        "top-object-beyond-count": valid[: trailer + 16] + (255).to_bytes(8, "big") + valid[trailer + 24:],
        "flipped-marker": valid[:8] + bytes([valid[8] ^ 0xF0]) + valid[9:],
        "trailing-garbage": valid + b"\x00" * 7,
        "single-byte": b"\x00",
    }


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    directory = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "corpus", "backup")
    os.makedirs(directory, exist_ok=True)

    def binary(value):
        return plistlib.dumps(value, fmt=plistlib.FMT_BINARY, sort_keys=False)

    seeds = {}
    for name, value in accepted().items():
        seeds["accept-" + name] = binary(value)
    for name, value in rejected().items():
        seeds["reject-" + name] = binary(value)
    for name, content in damaged(binary(envelope())).items():
        seeds["reject-" + name] = content
    seeds["xml-envelope"] = plistlib.dumps(envelope(), fmt=plistlib.FMT_XML)

    for name, content in sorted(seeds.items()):
        with open(os.path.join(directory, name + ".plist"), "wb") as handle:
            handle.write(content)
    print("%d seeds in %s" % (len(seeds), directory))


if __name__ == "__main__":
    main()
