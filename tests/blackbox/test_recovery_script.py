"""The integration guide's sample recovery script, run as the guide prints
it against the real programs: it moves a backup aside only when the
inspector calls it unusable, never for a failure to read it that passes, and
it exits 0 only when no transaction is left open and the original DNS
settings are in force."""

import os
import re
import unittest

from sandbox import BACKUP, STATE, TOOL, Sandbox, get_dns, set_dns, write_backup
from test_docs import DOCS
from test_status import FOREIGN, ORIGINAL, SERVICE, STATUS, TARGET, after_apply

GUIDE = os.path.join(DOCS, "integration.md")
# Where the script expects the programs, and where the tests find them.
INSTALLED_TOOL = "/usr/local/libexec/ovrik-dnsctl"
INSTALLED_INSPECTOR = "/usr/local/sbin/ovrik-dnsctl-status"
SCRIPT = "/tmp/ovrik-dns-recovery"

# A program's stand-in that gives its run one EIO on its first open of the
# backup: only the first run when /tmp/fail-once exists, else every run.
FAILING = """#!/bin/sh
if [ ! -e /tmp/fail-every-run ] && ! rm /tmp/fail-once 2>/dev/null; then
    exec {program} "$@"
fi
exec env ASAN_OPTIONS=detect_leaks=0 strace -qq -o /dev/null -P dns-original.plist \\
    -e trace=openat -e inject=openat:error=EIO:when=1 {program} "$@"
"""


def sample_script():
    with open(GUIDE, encoding="utf-8") as handle:
        text = handle.read()
    match = re.search(r"^A sample recovery script.*?^```sh\n(.*?)^```$", text, re.M | re.S)
    assert match, "the guide has no sample recovery script"
    return match.group(1)


def install(box, failing):
    """Puts the sample script in the sandbox, with the programs it runs
    replaced by failing stand-ins when FAILING is set."""
    programs = {INSTALLED_TOOL: TOOL, INSTALLED_INSPECTOR: STATUS}
    script = sample_script()
    for installed, built in programs.items():
        if failing:
            name = "/tmp/" + os.path.basename(built)
            with open(box.path(name), "w") as handle:
                handle.write(FAILING.format(program=built))
            os.chmod(box.path(name), 0o755)
            built = name
        script = script.replace(installed, built)
    with open(box.path(SCRIPT), "w") as handle:
        handle.write(script)


def quarantined(box):
    return [name for name in box.listdir(STATE) if name.startswith("dns-original.quarantine.")]


def crash_left_malformed_backup(box):
    after_apply(box)
    os.unlink(box.path(BACKUP))
    write_backup(box, b"not a property list")


def foreign_configuration(box):
    after_apply(box)
    set_dns(box, SERVICE, FOREIGN)


class SampleRecoveryScript(unittest.TestCase):
    def test_it_quarantines_only_an_unusable_backup_and_fails_unless_the_original_is_in_force(self):
        # (name, stage, fault, (exit status, DNS entry, backup kept, quarantined files) at its end)
        cases = [
            ("state C left by a crash", after_apply, None, (0, ORIGINAL, False, 0)),
            # One failure that passes: the command asked once more succeeds.
            ("state C, one EIO on the first open of the backup", after_apply, "fail-once",
             (0, ORIGINAL, False, 0)),
            # A failure that lasts: the inspector's 74 keeps the backup, and
            # with it the way back to the original.
            ("state C, every open of the backup fails", after_apply, "fail-every-run",
             (74, TARGET, True, 0)),
            ("a newer configuration in force", foreign_configuration, None, (75, FOREIGN, False, 1)),
            ("a malformed backup", crash_left_malformed_backup, None, (78, TARGET, False, 1)),
        ]
        for name, stage, fault, expected in cases:
            with self.subTest(name), Sandbox() as box:
                stage(box)
                install(box, failing=fault is not None)
                if fault:
                    open(box.path("/tmp/" + fault), "w").close()
                result = box.run(["/bin/sh", SCRIPT], timeout=120)
                current = get_dns(box, SERVICE)
                backup_kept = os.path.lexists(box.path(BACKUP))
                self.assertEqual((result.status, current, backup_kept, len(quarantined(box))), expected, result)
                # Whatever happened, 0 says that the original is in force
                # and nothing is left open.
                self.assertEqual(result.status == 0, current == ORIGINAL and not backup_kept)


if __name__ == "__main__":
    unittest.main()
