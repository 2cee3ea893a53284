"""Reads and writes that move only a few bytes: with every transfer on a
regular file cut short, as the system is allowed to cut it, a whole
transaction leaves exactly the backup, store and answers that it leaves
without.

The cutting is done by tests/tools/short_transfers.c, preloaded into the
runs. It reports how many calls it shortened, so a run in which it was not
in force fails here instead of passing for a run under short transfers.
"""

import os
import unittest

from envelopes import ADDRESSES, SERVICE, padded_original
from sandbox import BACKUP, BUILD_DIR, TOOL, Sandbox, set_dns, store_entry, tool_is_sanitized

SHIM = os.path.join(BUILD_DIR, "tests", "short_transfers.so")
STATUS = os.path.join(BUILD_DIR, "ovrik-dnsctl-status")
LOG = "tmp/short-transfers.log"
TRANSACTION = [SERVICE] + list(ADDRESSES)

# (command, reads a file, writes a file), the last two given the original
# the store held (None: no entry). Every file read or written is longer
# than any transfer the library allows, so each must be shortened.
STEPS = [
    (["snapshot"] + TRANSACTION, lambda original: original is not None, lambda original: True),
    # Its goal reached: reads the backup and the store, writes nothing.
    (["snapshot"] + TRANSACTION, lambda original: True, lambda original: False),
    (["apply"] + TRANSACTION, lambda original: True, lambda original: True),
    (["target-matches"] + TRANSACTION, lambda original: True, lambda original: False),
    # Removing the entry writes no file.
    (["restore"], lambda original: True, lambda original: original is not None),
    (["discard-backup"], lambda original: True, lambda original: False),
]


def file_bytes(box, relative):
    try:
        return box.read(relative)
    except FileNotFoundError:
        return None


def shortened_calls(box):
    """(reads, writes) that the preloaded library shortened in the one
    process of the last run."""
    with open(box.path(LOG)) as handle:
        lines = handle.read().splitlines()
    assert len(lines) == 1, lines
    words = lines[0].split()
    assert words[0::2] == ["reads", "writes"], lines
    return int(words[1]), int(words[3])


def run_transaction(original, longest_transfer=None):
    """Runs every step, and the inspector after each, in a fresh root whose
    store holds `original`; with a longest transfer, under the preloaded
    library. Returns, for each step, what it answered and left behind, and
    the calls that the library shortened."""
    outcomes, shortened = [], []
    with Sandbox() as box:
        box.make_proper_tree()
        set_dns(box, SERVICE, original)
        # A sanitized tool refuses to start when a library is preloaded
        # ahead of the sanitizer's runtime; this library intercepts nothing
        # that the runtime needs first.
        settings = ["ASAN_OPTIONS=verify_asan_link_order=0"] if tool_is_sanitized() else []
        if longest_transfer is not None:
            settings += ["LD_PRELOAD=" + SHIM, "OVRIK_SHORT_TRANSFERS_MAX=%d" % longest_transfer,
                         "OVRIK_SHORT_TRANSFERS_LOG=/" + LOG]
        wrapper = ["/usr/bin/env"] + settings
        for command, _, _ in STEPS:
            calls = []
            for name, argv in ((command[0], [TOOL] + command), ("inspector", [STATUS, "--json"])):
                if os.path.exists(box.path(LOG)):
                    os.unlink(box.path(LOG))
                result = box.run(argv, wrapper=wrapper, timeout=60)
                outcomes.append((name, result.status, result.stdout, result.stderr))
                if longest_transfer is not None:
                    calls.append(shortened_calls(box))
            outcomes.append(("files after " + command[0], file_bytes(box, BACKUP),
                             file_bytes(box, store_entry(SERVICE))))
            shortened.append(calls)
    return outcomes, shortened


class ShortTransfers(unittest.TestCase):
    ORIGINALS = [
        ("an original a few hundred bytes long", padded_original(300)),
        ("no original", None),
    ]

    def test_a_transaction_leaves_the_same_files_store_and_answers(self):
        for label, original in self.ORIGINALS:
            expected, _ = run_transaction(original)
            statuses = [outcome[1] for outcome in expected if not outcome[0].startswith("files")]
            self.assertEqual(statuses, [0] * len(statuses), (label, expected))
            for longest in (1, 3):
                with self.subTest(label, longest_transfer=longest):
                    outcomes, shortened = run_transaction(original, longest)
                    self.assertEqual(len(outcomes), len(expected))
                    # Step by step, so that a failure names the first run
                    # that differs.
                    for outcome, wanted in zip(outcomes, expected):
                        self.assertEqual(outcome, wanted)
                    for (command, reads, writes), (tool_calls, _) in zip(STEPS, shortened):
                        if reads(original):
                            self.assertGreater(tool_calls[0], 0, (command, "reads not shortened"))
                        if writes(original):
                            self.assertGreater(tool_calls[1], 0, (command, "writes not shortened"))
                    inspector_reads = sum(inspector_calls[0] for _, inspector_calls in shortened)
                    self.assertGreater(inspector_reads, 0, "the inspector's reads were not shortened")


if __name__ == "__main__":
    unittest.main()
