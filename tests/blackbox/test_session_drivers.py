"""Two drivers of one transaction at once, as the guide deploys them: the
boot job's recover and the helper's connect and disconnect, each an
ovrik-dnsctl-session of its own against the same state directory and store.
Whoever starts first, procedures take turns under the procedure lock, so the
boot job finishes its own transaction, the helper's connect starts on what it
left, and the helper's disconnect puts the original back."""

import json
import os
import time
import unittest

import sandbox as sb
import sessions
import test_transaction_table as table
from sandbox import BACKUP, Sandbox, get_dns, read_backup

SERVICE = table.SERVICE
ORIGINAL = table.ORIGINAL
TARGET = table.TARGET
CONNECT = ["connect", SERVICE] + table.ADDRESSES


def start(box, *args, tool=sessions.TOOL, delay_ms=1):
    """One session program started in `box`, not waited for."""
    return box.popen([sessions.SESSION, "--json", "--tool", tool, "--status-tool", sessions.INSPECTOR,
                      "--retry-delay-ms", str(delay_ms)] + list(args))


def finish(process, timeout=120):
    """(exit status, [argv of each run], outcome) of a started session."""
    stdout, stderr = process.communicate(timeout=timeout)
    lines = [json.loads(line) for line in stdout.decode().splitlines() if line.strip()]
    runs = [line["argv"][0] for line in lines if "run" in line]
    outcomes = [line for line in lines if "outcome" in line]
    assert len(outcomes) == 1, (stdout, stderr)
    return process.returncode, runs, outcomes[0]


def wait_for(box, relative, timeout=30):
    """Waits until the stand-in has been asked for the run recorded at
    `relative` (inside the sandbox)."""
    give_up = time.monotonic() + timeout
    while not os.path.exists(box.path(relative)):
        assert time.monotonic() < give_up, "no %s" % relative
        time.sleep(0.01)


class TwoDrivers(unittest.TestCase):
    maxDiff = None

    def setUp(self):
        sessions.require_program(self)

    def check_turns(self, box, boot, started_helper_after):
        """Starts the helper's connect once the boot job's stand-in made the
        run `started_helper_after`, then checks both outcomes, the state
        between them, and the helper's disconnect."""
        wait_for(box, "%s/ovrik-dnsctl.run.%d" % (sessions.STAND_INS, started_helper_after))
        helper = start(box, *CONNECT)
        boot_status, boot_runs, boot_outcome = finish(boot)
        helper_status, helper_runs, helper_outcome = finish(helper)
        # The boot job finished its own transaction: the backup it found
        # was the crash's, and no later connect's backup was quarantined.
        self.assertEqual(boot_status, 0, boot_outcome)
        self.assertIsNone(boot_outcome["quarantined"], boot_outcome)
        # The helper's connect began on the state the boot job left.
        self.assertEqual((helper_status, helper_runs), (0, ["snapshot", "apply"]), helper_outcome)
        self.assertEqual(get_dns(box, SERVICE), TARGET)
        self.assertEqual(read_backup(box)["OriginalDNS"], ORIGINAL)
        session = sessions.run(box, "disconnect")
        self.assertEqual(session.status, 0, session)
        self.assertEqual(get_dns(box, SERVICE), ORIGINAL)
        self.assertIsNone(box.describe(BACKUP))

    def test_a_connect_during_the_boot_jobs_back_off_waits_for_it(self):
        # State B left by a crash; the boot job's first discard-backup meets
        # one failed fsync (a passing 74) and backs off for a second.
        with Sandbox() as box:
            table.reach(box, "B", ORIGINAL)
            tool = sessions.install_wrapper(box, tamper={2: "fsync:error=EIO:when=1"})
            boot = start(box, "recover", tool=tool, delay_ms=1000)
            self.check_turns(box, boot, 2)

    def test_a_connect_during_the_boot_jobs_slow_start_waits_for_it(self):
        with Sandbox() as box:
            table.reach(box, "B", ORIGINAL)
            tool = sessions.install_wrapper(box, before={1: "sleep 2"})
            boot = start(box, "recover", tool=tool)
            self.check_turns(box, boot, 1)

    def test_a_boot_job_retrying_restore_never_restores_under_a_live_connection(self):
        # The boot job's restore meets 69 three times (an unreadable store);
        # had the helper connected in between, the retry would put the
        # original back under its tunnel.
        with Sandbox() as box:
            table.reach(box, "B", ORIGINAL)
            tool = sessions.install_wrapper(box, before={n: "exit 69" for n in (1, 2, 3)})
            boot = start(box, "recover", tool=tool, delay_ms=300)
            self.check_turns(box, boot, 1)

    def test_two_connects_with_other_servers_take_turns(self):
        # Started a few milliseconds apart, in either order: the backup
        # must always hold the original, never the other connect's target.
        other = ["8.8.4.4"]
        with Sandbox() as box:
            table.reach(box, "A", ORIGINAL)
            for attempt in range(20):
                with self.subTest(attempt=attempt):
                    first = start(box, "connect", SERVICE, *table.ADDRESSES)
                    time.sleep((attempt % 11) / 1000)
                    second = start(box, "connect", SERVICE, *other)
                    self.assertEqual(finish(first)[0], 0)
                    self.assertEqual(finish(second)[0], 0)
                    self.assertEqual(read_backup(box)["OriginalDNS"], ORIGINAL)
                    self.assertIn(get_dns(box, SERVICE), (TARGET, table.target(other)))
                    session = sessions.run(box, "disconnect")
                    self.assertEqual(session.status, 0, session)
                    self.assertEqual(get_dns(box, SERVICE), ORIGINAL)
                    self.assertIsNone(box.describe(BACKUP))


if __name__ == "__main__":
    unittest.main()
