"""ovrik-dnsctl-session drives the real tool through connect, disconnect and
recover from every state a transaction can be in, and each run is judged by
what it leaves: the service's store entry, the backup, the quarantined files,
the exit status and the outcome line.

The states are staged as in the tool's own transaction table (A no backup,
B original in force, C target in force, D another program's configuration,
E an unsafe or malformed backup), plus E with the target in force, where
ending the transaction must not claim success."""

import collections
import fcntl
import json
import os
import plistlib
import re
import subprocess
import unittest

import sandbox as sb
import sessions
import test_transaction_table as table
from sandbox import BACKUP, STATE, STATE_PATH, Sandbox, get_dns, set_dns, tagged

SERVICE = table.SERVICE
ADDRESSES = table.ADDRESSES
ORIGINAL = table.ORIGINAL
TARGET = table.TARGET
FOREIGN = table.FOREIGN
CONNECT = ["connect", SERVICE] + ADDRESSES
QUARANTINED = re.compile(re.escape(STATE_PATH) + r"/dns-original\.quarantine\.[0-9.]+\.[0-9a-f]{8}\.plist")
TOOL_WORDS = {"snapshot", "apply", "target-matches", "restore", "discard-backup", "quarantine-backup"}

MALFORMED = "E, OriginalExists the integer 1"
MALFORMED_TARGET = "E, malformed, target in force"
UNSAFE = "E, mode 0644"
LINKED = "E, link to a valid backup"


def stage(box, state):
    """The machine in `state`, the store holding ORIGINAL before the
    transaction began."""
    if state == MALFORMED_TARGET:
        table.reach(box, MALFORMED, ORIGINAL)
        set_dns(box, SERVICE, TARGET)
    else:
        table.reach(box, state, ORIGINAL)


# store: what the service's entry holds at the end ("before": as staged).
# backup: None (no backup file), "kept" (byte for byte), or "recorded" (a
# new backup whose original is what the store held when connect began).
# quarantined: the staged backup was moved aside and its path reported.
Row = collections.namedtuple("Row", "procedure state outcome store backup quarantined")

ENDING_ROWS = [("A", "reached", "original", None, False),
                   ("B", "reached", "original", None, False),
                   ("C", "reached", "original", None, False),
                   ("D, foreign dictionary", "superseded", "foreign", None, True),
                   ("D, entry removed", "superseded", "absent", None, True),
                   # The record of the original was unreadable: the store
                   # is left as it is, and only a person can tell whether
                   # that is the original.
                   (MALFORMED, "needs-administrator", "before", None, True),
                   (MALFORMED_TARGET, "needs-administrator", "target", None, True),
                   (UNSAFE, "needs-administrator", "original", "kept", False),
                   (LINKED, "needs-administrator", "original", "kept", False)]

ROWS = [
    Row("connect", "A", "reached", "target", "recorded", False),
    Row("connect", "B", "reached", "target", "kept", False),
    Row("connect", "C", "reached", "target", "kept", False),
    # Another transaction's leftovers are ended first; the new transaction
    # then records what is in force now as its original.
    Row("connect", "D, foreign dictionary", "reached", "target", "recorded", True),
    Row("connect", "D, entry removed", "reached", "target", "recorded", True),
    Row("connect", MALFORMED, "reached", "target", "recorded", True),
    # A new snapshot would record the VPN's own servers as the original.
    Row("connect", MALFORMED_TARGET, "needs-administrator", "target", None, True),
    Row("connect", UNSAFE, "needs-administrator", "original", "kept", False),
    Row("connect", LINKED, "needs-administrator", "original", "kept", False),
] + [Row(procedure, *cells) for procedure in ("disconnect", "recover") for cells in ENDING_ROWS]


class SessionChecks(unittest.TestCase):
    maxDiff = None

    def setUp(self):
        sessions.require_program(self)

    def assert_well_formed(self, session, procedure):
        """Every line is what the program's readers expect, and the exit
        status is the outcome's."""
        outcome = session.outcome
        self.assertEqual(session.status, sessions.OUTCOME_STATUS[outcome["outcome"]], session)
        self.assertEqual((outcome["exit"], outcome["procedure"]), (session.status, procedure))
        self.assertTrue(outcome["explanation"], outcome)
        for number, made in enumerate(session.runs, 1):
            self.assertEqual(made["run"], number, session.runs)
            self.assertTrue(made["argv"][0] in TOOL_WORDS or made["argv"][0] == "ovrik-dnsctl-status", made)
        self.assertEqual(session.stderr, b"")

    def assert_quarantine(self, box, session, quarantined_bytes):
        """The staged backup was moved aside and its path reported (when
        `quarantined_bytes` is not None), or nothing was."""
        names = [name for name in box.listdir(STATE) if ".quarantine." in name]
        path = session.outcome["quarantined"]
        if quarantined_bytes is None:
            self.assertEqual((names, path), ([], None), session)
            return
        self.assertRegex(path or "", QUARANTINED)
        self.assertEqual(names, [os.path.basename(path)])
        self.assertEqual(box.read(path), quarantined_bytes)
        self.assertEqual(box.describe(path), ("file", 0, 0, 0o600))


class StateTable(SessionChecks):
    def test_each_procedure_from_each_state(self):
        for row in ROWS:
            with self.subTest("%s from %s" % (row.procedure, row.state)), Sandbox() as box:
                stage(box, row.state)
                before = get_dns(box, SERVICE)
                backup_before = box.read(BACKUP) if os.path.lexists(box.path(BACKUP)) else None
                neighbour = box.fingerprint(sb.store_entry(table.OTHER_SERVICE))

                args = CONNECT if row.procedure == "connect" else [row.procedure]
                session = sessions.run(box, *args)

                self.assert_well_formed(session, row.procedure)
                self.assertEqual(session.outcome["outcome"], row.outcome, session)
                expected = {"original": ORIGINAL, "target": TARGET, "foreign": FOREIGN, "absent": None,
                            "before": before}[row.store]
                self.assertEqual(tagged(get_dns(box, SERVICE)), tagged(expected))
                self.assertEqual(box.fingerprint(sb.store_entry(table.OTHER_SERVICE)), neighbour)
                if row.backup is None:
                    self.assertFalse(os.path.lexists(box.path(BACKUP)))
                elif row.backup == "kept":
                    self.assertEqual(box.read(BACKUP), backup_before)
                else:
                    self.assertEqual(tagged(sb.read_backup(box)),
                                     tagged(table.envelope(SERVICE, before, ADDRESSES)))
                    self.assertEqual(box.describe(BACKUP), ("file", 0, 0, 0o600))
                self.assert_quarantine(box, session, backup_before if row.quarantined else None)
                self.assertFalse([name for name in box.listdir(STATE) if name.endswith(".tmp")])


class Reconnect(SessionChecks):
    def test_connect_with_other_servers_ends_the_open_transaction_first(self):
        # A helper that died while connected comes back with other servers:
        # the old transaction puts the original back before the new one
        # records it, so the original is never recorded as the old target.
        with Sandbox() as box:
            stage(box, "C")
            session = sessions.run(box, "connect", SERVICE, *table.REORDERED)
            self.assert_well_formed(session, "connect")
            self.assertEqual(session.status, 0, session)
            self.assertEqual([made["argv"][0] for made in session.runs],
                             ["snapshot", "restore", "discard-backup", "snapshot", "apply"])
            self.assertEqual(tagged(get_dns(box, SERVICE)), tagged(table.target(table.REORDERED)))
            self.assertEqual(tagged(sb.read_backup(box)),
                             tagged(table.envelope(SERVICE, ORIGINAL, table.REORDERED)))
            self.assert_quarantine(box, session, None)


class ForeignChange(SessionChecks):
    def test_a_change_or_removal_during_the_connection_is_kept_and_ends_the_transaction(self):
        for label, value in (("changed", FOREIGN), ("removed", None)):
            with self.subTest(label), Sandbox() as box:
                stage(box, "A")
                connected = sessions.run(box, *CONNECT)
                self.assertEqual(connected.status, 0, connected)
                self.assertEqual(tagged(get_dns(box, SERVICE)), tagged(TARGET))
                backup = box.read(BACKUP)

                set_dns(box, SERVICE, value)
                ended = sessions.run(box, "disconnect")

                self.assert_well_formed(ended, "disconnect")
                self.assertEqual((ended.status, ended.outcome["outcome"]), (75, "superseded"))
                self.assertEqual(tagged(get_dns(box, SERVICE)), tagged(value))
                self.assertFalse(os.path.lexists(box.path(BACKUP)))
                # The old original stays on record for support.
                self.assert_quarantine(box, ended, backup)
                # Nothing is left open: a later recovery has nothing to do.
                again = sessions.run(box, "recover")
                self.assertEqual((again.status, again.outcome["quarantined"]), (0, None), again)
                self.assertEqual(tagged(get_dns(box, SERVICE)), tagged(value))


    def test_a_change_between_snapshot_and_apply_is_kept_and_connect_rolls_back(self):
        with Sandbox() as box:
            stage(box, "A")
            value = sessions.make_stand_in(box, "foreign.plist", sb.binary(FOREIGN), mode=0o644)
            change = "%s set '%s' - < '%s'" % (sb.DYNSTORE, sb.dns_key(SERVICE), value)
            tool = sessions.install_wrapper(box, before={2: change})
            session = sessions.run(box, *CONNECT, tool=tool)

            self.assert_well_formed(session, "connect")
            self.assertEqual((session.status, session.outcome["outcome"]), (75, "superseded"))
            self.assertEqual([(made["argv"][0], made["exit"]) for made in session.runs],
                             [("snapshot", 0), ("apply", 75), ("restore", 75), ("quarantine-backup", 0)])
            self.assertEqual(tagged(get_dns(box, SERVICE)), tagged(FOREIGN))
            self.assertFalse(os.path.lexists(box.path(BACKUP)))
            self.assertEqual(tagged(plistlib.loads(box.read(session.outcome["quarantined"]))),
                             tagged(table.envelope(SERVICE, ORIGINAL, ADDRESSES)))


class Unavailable(SessionChecks):
    def test_a_store_that_refuses_the_target_ends_connect_with_the_original_in_force(self):
        with Sandbox() as box:
            stage(box, "A")
            box.read_only.append(sb.STORE_DIR)
            session = sessions.run(box, *CONNECT, attempts=3)
            box.read_only.clear()

            self.assert_well_formed(session, "connect")
            self.assertEqual((session.status, session.outcome["outcome"]), (69, "unavailable"))
            self.assertEqual([(made["argv"][0], made["exit"]) for made in session.runs],
                             [("snapshot", 0)] + [("apply", 69)] * 3 + [("restore", 0), ("discard-backup", 0)])
            self.assertEqual(tagged(get_dns(box, SERVICE)), tagged(ORIGINAL))
            self.assertFalse(os.path.lexists(box.path(BACKUP)))
            self.assert_quarantine(box, session, None)

    def test_a_store_that_keeps_refusing_leaves_the_transaction_open_and_says_so(self):
        for procedure in ("disconnect", "recover"):
            with self.subTest(procedure), Sandbox() as box:
                stage(box, "C")
                backup = box.read(BACKUP)
                box.read_only.append(sb.STORE_DIR)
                session = sessions.run(box, procedure, attempts=3)
                box.read_only.clear()

                self.assert_well_formed(session, procedure)
                self.assertEqual((session.status, session.outcome["outcome"]), (69, "unavailable"))
                # Bounded: the same command, a few times, never a quarantine.
                self.assertEqual([made["argv"] for made in session.runs], [["restore"]] * 3)
                self.assertTrue(all(made["exit"] == 69 for made in session.runs), session.runs)
                self.assertEqual(box.read(BACKUP), backup)
                self.assert_quarantine(box, session, None)
                self.assertEqual(tagged(get_dns(box, SERVICE)), tagged(TARGET))
                # Once the store is back, the same procedure finishes the job.
                finished = sessions.run(box, procedure)
                self.assertEqual(finished.status, 0, finished)
                self.assertEqual(tagged(get_dns(box, SERVICE)), tagged(ORIGINAL))


# Every open of the backup fails with EIO, in the tool and in the inspector.
UNREADABLE_BACKUP = "-P dns-original.plist -e trace=openat -e inject=openat:error=EIO:when=1"


class LastingReadFailure(SessionChecks):
    def test_a_backup_that_cannot_be_read_for_now_is_kept(self):
        # The 78s are not trusted and the inspector's 74 says why: a valid
        # backup stays, and with it the way back to the original.
        for procedure in ("disconnect", "recover"):
            with self.subTest(procedure), Sandbox() as box:
                stage(box, "C")
                backup = box.read(BACKUP)
                tool = sessions.install_wrapper(box, every_run=UNREADABLE_BACKUP)
                inspector = sessions.install_wrapper(box, program=sessions.STATUS_TOOL,
                                                     every_run=UNREADABLE_BACKUP)
                session = sessions.run(box, procedure, tool=tool, status_tool=inspector)

                self.assert_well_formed(session, procedure)
                self.assertEqual((session.status, session.outcome["outcome"]), (69, "unavailable"))
                self.assertEqual([(made["argv"][0], made["exit"]) for made in session.runs],
                                 [("restore", 78), ("restore", 78), ("ovrik-dnsctl-status", 74)])
                self.assertEqual(box.read(BACKUP), backup)
                self.assert_quarantine(box, session, None)
                self.assertEqual(tagged(get_dns(box, SERVICE)), tagged(TARGET))


class Deadline(SessionChecks):
    def test_a_run_that_outlives_its_deadline_is_killed_and_reported(self):
        # The real tool waits without limit for the transaction lock, held
        # here by another process.
        with Sandbox() as box:
            stage(box, "C")
            backup = box.read(BACKUP)
            with open(box.path(sb.LOCK), "rb") as lock:
                fcntl.flock(lock, fcntl.LOCK_EX)
                session = sessions.run(box, "recover", attempts=2, options=["--deadline-ms", "300"], timeout=60)
            self.assert_well_formed(session, "recover")
            self.assertEqual((session.status, session.outcome["outcome"]), (69, "unavailable"))
            self.assertTrue(session.runs and all(made["timed_out"] for made in session.runs), session.runs)
            self.assertEqual(box.read(BACKUP), backup)
            self.assertEqual(tagged(get_dns(box, SERVICE)), tagged(TARGET))


# Reports, as one JSON line, what the process was given: its open
# descriptors, its environment as exec passed it, and its input.
REPORTER = """#!/usr/bin/python3 -I
import json, os
descriptors = {}
for name in os.listdir("/proc/self/fd"):
    try:
        descriptors[name] = os.readlink("/proc/self/fd/" + name)
    except OSError:
        pass  # the listing's own descriptor, closed by now
with open("/proc/self/environ", "rb") as handle:
    environment = [item.decode() for item in handle.read().split(b"\\0") if item]
print(json.dumps({"descriptors": sorted(descriptors), "stdin": descriptors.get("0"),
                  "environment": environment}))
"""


class Spawn(SessionChecks):
    def test_the_tool_gets_only_standard_descriptors_a_fixed_environment_and_no_input(self):
        with Sandbox() as box:
            reporter = sessions.make_stand_in(box, "reporter", REPORTER)
            # Descriptors and variables the caller has must not reach the tool.
            result = box.run(["/bin/sh", "-c", 'exec 5</dev/null 7>/tmp/out; exec "$@"', "sh",
                              sessions.SESSION, "--json", "--tool", reporter, "--retry-delay-ms", "1",
                              "recover"],
                             env={"PATH": "/usr/bin:/bin", "LD_PRELOAD": "/tmp/none.so", "SECRET": "x"})
            lines = [json.loads(line) for line in result.stdout.decode().splitlines()]
            runs = [line for line in lines if "run" in line]
            self.assertTrue(runs, result)
            for made in runs:
                seen = json.loads(made["stdout"])
                self.assertEqual(seen["descriptors"], ["0", "1", "2"], made)
                self.assertEqual(seen["stdin"], "/dev/null")
                names = {item.split("=", 1)[0] for item in seen["environment"]}
                self.assertFalse(names & {"LD_PRELOAD", "SECRET"}, seen)
                self.assertLessEqual(names, {"PATH", "LANG", "LC_ALL"}, seen)
            self.assertEqual(result.status, 0, result)

    def test_a_tool_that_cannot_start_or_dies_is_never_success(self):
        # A tool that is missing or not executable is a broken installation:
        # one run, then an administrator; one that dies is retried.
        cases = [("missing", None, 78, 1), ("not executable", ("#!/bin/sh\nexit 0\n", 0o644), 78, 1),
                 ("killed", ("#!/bin/sh\nkill -9 $$\n", 0o755), 69, 2)]
        for label, stand_in, status, runs in cases:
            with self.subTest(label), Sandbox() as box:
                stage(box, "C")
                tool = sessions.STAND_INS_PATH + "/absent"
                if stand_in:
                    tool = sessions.make_stand_in(box, "tool", stand_in[0], mode=stand_in[1])
                session = sessions.run(box, "recover", tool=tool, attempts=2)
                self.assert_well_formed(session, "recover")
                self.assertEqual((session.status, len(session.runs)), (status, runs), session)
                made = session.runs[0]
                if status == 69:
                    self.assertEqual(made["signal"], 9, made)
                else:
                    self.assertIsNone(made["exit"], made)
                    self.assertTrue(made["start_error"], made)
                self.assertEqual(tagged(get_dns(box, SERVICE)), tagged(TARGET))
                self.assertTrue(os.path.exists(box.path(BACKUP)))


# A stand-in tool that answers by command and by how often it was asked
# (a count kept under /tmp), for sequences the real tool gives only under
# rare faults. CASES: shell case patterns "COMMAND:N) ACTION;;".
SCRIPTED_TOOL = """#!/bin/sh
count=/tmp/scripted.$1
n=$(cat $count 2>/dev/null || echo 0)
n=$((n + 1))
echo $n > $count
case "$1:$n" in
%s
esac
exit 70
"""


class QuarantinePaths(SessionChecks):
    def run_text(self, box, cases, *args):
        tool = sessions.make_stand_in(box, "scripted", SCRIPTED_TOOL % cases)
        result = box.run([sessions.SESSION, "--tool", tool, "--status-tool", sessions.INSPECTOR,
                          "--retry-delay-ms", "1"] + list(args))
        return result, result.stdout.decode().splitlines()

    def test_every_path_quarantine_printed_is_in_the_log(self):
        # connect ends a superseded earlier transaction, then its own apply
        # is superseded and the roll-back quarantines a second time.
        with Sandbox() as box:
            result, lines = self.run_text(box, """
snapshot:1) exit 75;;
snapshot:*) : > "%s/dns-original.plist"; exit 0;;
apply:*) exit 75;;
restore:*) exit 75;;
quarantine-backup:*) echo "%s/dns-original.quarantine.$n.plist"; exit 0;;
""" % (STATE_PATH, STATE_PATH), "connect", SERVICE, *ADDRESSES)
            self.assertEqual(result.status, 75, result)
            printed = [line for line in lines if line.startswith("run ")]
            self.assertEqual([line for line in printed if "quarantine-backup" in line],
                             ["run 3: quarantine-backup: exit 0; printed: %s/dns-original.quarantine.1.plist"
                              % STATE_PATH,
                              "run 7: quarantine-backup: exit 0; printed: %s/dns-original.quarantine.2.plist"
                              % STATE_PATH], lines)
            self.assertTrue(lines[-1].endswith("; quarantined: %s/dns-original.quarantine.2.plist" % STATE_PATH),
                            lines)

    def test_a_retried_quarantine_that_finds_nothing_does_not_claim_the_backup_was_gone(self):
        # The first quarantine-backup moved the backup and then failed (its
        # directory sync, say); the retry finds nothing left to move.
        with Sandbox() as box:
            result, lines = self.run_text(box, """
restore:*) exit 75;;
quarantine-backup:1) echo "ovrik-dnsctl: could not sync the state directory" >&2; exit 74;;
quarantine-backup:*) exit 0;;
""", "disconnect")
            self.assertEqual(result.status, 75, result)
            self.assertEqual(lines[1:3], ["run 2: quarantine-backup: exit 74: ovrik-dnsctl: could not sync the state "
                                          "directory", "run 3: quarantine-backup: exit 0"], lines)
            self.assertEqual(lines[-1], "outcome: superseded: a newer DNS configuration is in force and was left "
                                        "alone; the transaction is closed; no backup was left to move; an earlier run "
                                        "may have moved it (see dns-original.quarantine.*)")


# Starts the rest of its arguments with SIGCHLD ignored, as a careless
# parent may leave it; exec keeps an ignored disposition.
IGNORING_SIGCHLD = ["/usr/bin/python3", "-I", "-c",
                    "import os, signal, sys; signal.signal(signal.SIGCHLD, signal.SIG_IGN); "
                    "os.execv(sys.argv[1], sys.argv[1:])"]


class InheritedSigchld(SessionChecks):
    def test_a_caller_that_ignores_sigchld_still_gets_each_runs_status(self):
        with Sandbox() as box:
            stage(box, "C")
            result = box.run(IGNORING_SIGCHLD + [sessions.SESSION, "--json", "--tool", sessions.TOOL, "--status-tool",
                                                 sessions.INSPECTOR, "--retry-delay-ms", "1", "recover"])
            lines = [json.loads(line) for line in result.stdout.decode().splitlines()]
            self.assertEqual([(line["argv"], line["exit"], line["status_lost"]) for line in lines[:-1]],
                             [(["restore"], 0, False), (["discard-backup"], 0, False)], result)
            self.assertEqual((result.status, lines[-1]["outcome"]), (0, "reached"), result)
            self.assertEqual(tagged(get_dns(box, SERVICE)), tagged(ORIGINAL))


class LostOutput(SessionChecks):
    def test_a_reader_that_went_away_does_not_stop_the_procedure_half_way(self):
        # The procedure's exit status is its answer; a log that cannot be
        # written must not end it between restore and quarantine-backup.
        with Sandbox() as box:
            stage(box, "D, foreign dictionary")
            reading, writing = os.pipe()
            os.close(reading)
            try:
                result = subprocess.run(box.bwrap_prefix() + [sessions.SESSION, "--tool", sessions.TOOL, "--status-tool",
                                                              sessions.INSPECTOR, "disconnect"],
                                        stdout=writing, stderr=subprocess.PIPE, env={"PATH": "/usr/bin:/bin"},
                                        timeout=60)
            finally:
                os.close(writing)
            self.assertEqual(result.returncode, 75, result)
            self.assertFalse(os.path.lexists(box.path(BACKUP)))
            self.assertEqual(len([name for name in box.listdir(STATE) if ".quarantine." in name]), 1)


class CommandLine(unittest.TestCase):
    def setUp(self):
        sessions.require_program(self)

    def test_wrong_command_lines_get_the_usage_and_change_nothing(self):
        cases = [[], ["frobnicate"], ["connect"], ["connect", SERVICE], ["disconnect", "extra"],
                 ["connect", SERVICE, "1.1.1.1", "9.9.9.9", "8.8.8.8"], ["--attempts"], ["--bogus", "recover"]]
        for args in cases:
            with self.subTest(args), Sandbox() as box:
                stage(box, "C")
                before = box.fingerprint()
                result = box.run([sessions.SESSION] + args, timeout=30)
                self.assertEqual((result.status, result.stdout), (64, b""), result)
                self.assertIn(b"usage", result.stderr)
                self.assertEqual(box.fingerprint(), before)

    def test_arguments_the_tool_would_refuse_are_usage_errors_and_run_nothing(self):
        # The tool would answer 65, which the procedures must read as a
        # broken installation; a caller's typo is not one.
        cases = [("not a UUID", ["not-a-uuid", "1.1.1.1"]),
                 ("UUID one digit short", [SERVICE[:-1], "1.1.1.1"]),
                 ("UUID with a non-hex digit", ["G" + SERVICE[1:], "1.1.1.1"]),
                 ("UUID with braces", ["{%s}" % SERVICE, "1.1.1.1"]),
                 ("empty UUID", ["", "1.1.1.1"]),
                 ("private address", [SERVICE, "192.168.1.1"]),
                 ("loopback second address", [SERVICE, "1.1.1.1", "127.0.0.1"]),
                 ("leading zero", [SERVICE, "1.1.1.01"]),
                 ("host name", [SERVICE, "dns.example.com"]),
                 ("IPv6", [SERVICE, "2606:4700:4700::1111"]),
                 ("same address twice", [SERVICE, "1.1.1.1", "1.1.1.1"]),
                 ("empty first address", [SERVICE, "", "1.1.1.1"])]
        for label, args in cases:
            with self.subTest(label), Sandbox() as box:
                stage(box, "A")
                tool = sessions.install_wrapper(box)
                before = box.fingerprint()
                result = box.run([sessions.SESSION, "--tool", tool, "--status-tool", sessions.INSPECTOR,
                                  "connect"] + args, timeout=30)
                self.assertEqual((result.status, result.stdout), (64, b""), result)
                reason, _, usage = result.stderr.partition(b"\n")
                self.assertTrue(reason.startswith(b"ovrik-dnsctl-session: ") and b"usage" not in reason, result)
                self.assertTrue(usage.startswith(b"usage:"), result)
                self.assertEqual(sessions.wrapped_runs(box), [])
                self.assertEqual(box.fingerprint(), before)

    def test_an_empty_second_address_connects_to_the_first_alone(self):
        # As the tool reads it: a helper that passes an unset second server
        # as "" gets the one-address target, and the runs show no empty word.
        with Sandbox() as box:
            stage(box, "A")
            session = sessions.run(box, "connect", SERVICE, "1.1.1.1", "")
            self.assertEqual(session.status, 0, session)
            self.assertEqual([made["argv"] for made in session.runs],
                             [["snapshot", SERVICE, "1.1.1.1"], ["apply", SERVICE, "1.1.1.1"]])
            self.assertEqual(tagged(get_dns(box, SERVICE)), tagged(table.target(["1.1.1.1"])))

    def test_a_caller_that_is_not_root_runs_nothing(self):
        for wrapper in (sb.AS_USER, sb.EFFECTIVE_USER_ONLY, sb.REAL_USER_ONLY):
            with self.subTest(wrapper), Sandbox() as box:
                if sb.tool_is_sanitized() and wrapper is sb.EFFECTIVE_USER_ONLY:
                    self.skipTest("the leak checker fails runs with mixed ids")
                stage(box, "C")
                before = box.fingerprint()
                result = box.run([sessions.SESSION, "--json", "recover"], wrapper=wrapper, timeout=30)
                lines = [json.loads(line) for line in result.stdout.decode().splitlines()]
                self.assertEqual((result.status, [line.get("outcome") for line in lines]),
                                 (78, ["needs-administrator"]), result)
                self.assertEqual(box.fingerprint(), before)


if __name__ == "__main__":
    unittest.main()
