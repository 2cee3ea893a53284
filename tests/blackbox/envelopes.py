"""Backup envelopes built outside the tool, for staging backup files.

One transaction is used throughout: SERVICE with the target of ADDRESSES.
The envelopes are plain Python values; sandbox.binary (plistlib) or
sandbox.bplist serialises them, so no byte of a staged backup comes from the
tool's own writer.
"""

import sandbox

SERVICE = "6F1A2B3C-4D5E-6F70-8192-A3B4C5D6E7F8"
ADDRESSES = ("1.1.1.1", "9.9.9.9")
TARGET = {"ServerAddresses": list(ADDRESSES), "SearchOrder": 5000}
# What a home router typically hands out: private addresses are fine in an
# original, only the target is held to the public policy.
ORIGINAL = {"ServerAddresses": ["192.168.1.1"], "SearchDomains": ["home.arpa"]}

UNUSABLE = b"ovrik-dnsctl: the durable DNS backup is unsafe or malformed\n"
SIZE_LIMIT = 1048576

# Marks an entry that edited() removes.
MISSING = object()


def envelope(original=ORIGINAL, target=None):
    """The envelope of a snapshot that found `original` (None: no entry)."""
    result = {"FormatVersion": 1, "ServiceID": SERVICE, "OriginalExists": original is not None}
    if original is not None:
        result["OriginalDNS"] = original
    result["TargetDNS"] = dict(TARGET) if target is None else target
    return result


def edited(value, changes):
    """A copy of the dictionary `value` with `changes` applied; an entry
    whose new value is MISSING is removed."""
    result = dict(value)
    for key, item in changes.items():
        if item is MISSING:
            result.pop(key, None)
        else:
            result[key] = item
    return result


def padded_original(padding):
    """ORIGINAL with a data entry of `padding` bytes, to grow a backup."""
    return edited(ORIGINAL, {"Padding": b"\x5a" * padding})


def padded_envelope_bytes(size):
    """The plistlib serialisation of a valid envelope that is exactly `size`
    bytes long, and the original it records."""
    padding = size - 400
    for _ in range(8):
        original = padded_original(padding)
        data = sandbox.binary(envelope(original))
        if len(data) == size:
            return data, original
        padding += size - len(data)
    raise AssertionError("no padding gives an envelope of %d bytes" % size)


def run_ok(test, result):
    """Assert a silent success."""
    test.assertEqual((result.status, result.stdout, result.stderr), (0, b"", b""), result)
