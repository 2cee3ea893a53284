"""ovrik-dnsctl-session under crashes and passing errors of the real tool.

A session is recorded once with every tool run traced; then, from the same
staged tree, one run of the session is killed on entering each of its
system calls, or fails one call with a passing error, and the machine must
end where the issue's rules say:

- crash during connect, then recover: the original is back in the store
  and no transaction is left open; after the crashed connect, the target is
  never in force without a backup that records the original.
- one EIO or EMFILE on the backup's open, or ENOSPC on the backup's write,
  in any run of any procedure: the report shows the failed run; the session
  ends as the undisturbed session ends, or unavailable with nothing lost;
  and no backup is moved aside that the undisturbed session keeps.
"""

import collections
import concurrent.futures
import plistlib
import unittest

import campaign
import faults
import sandbox as sb
import sessions
import test_crash_sweep
from campaign import ADDRESSES, ORIGINAL, SERVICE, TARGET
from sandbox import Sandbox

CONNECT = ["connect", SERVICE] + list(ADDRESSES)
ORIGINAL_VALUE = sb.tagged(ORIGINAL)
TARGET_VALUE = sb.tagged(TARGET)
BACKUP_OF_ORIGINAL = sb.tagged(campaign.envelope(ORIGINAL))


FOREIGN = {"ServerAddresses": ["8.8.8.8"], "SearchOrder": 1}


def stage(state):
    """A Template of the machine in state A (nothing open), B (after
    snapshot), C (after apply) or D (another program's configuration in
    force after apply), made with the tool's own runs."""
    steps = {"A": [], "B": [campaign.SNAPSHOT]}.get(state, [campaign.SNAPSHOT, campaign.APPLY])
    with Sandbox() as box:
        box.make_proper_tree()
        sb.set_dns(box, SERVICE, ORIGINAL)
        for step in steps:
            result = box.tool(*step, timeout=30)
            assert (result.status, result.stderr) == (0, b""), (step, result)
        if state == "D":
            sb.set_dns(box, SERVICE, FOREIGN)
        return campaign.Template(box)


class Recorded:
    """One procedure from one staged state: the undisturbed session, its
    tool runs with their traces, and where it leaves the machine."""

    def __init__(self, state, args):
        self.state = state
        self.args = args
        self.template = stage(state)
        with self.template.clone() as box:
            wrapper = sessions.install_wrapper(box, record=True)
            self.session = sessions.run(box, *args, tool=wrapper)
            self.runs = sessions.wrapped_runs(box)
            self.end = campaign.durable_part(campaign.observe(box))

    def __repr__(self):
        return "%s from %s" % (self.args[0], self.state)

    def tampered(self, number, injection):
        """A fresh copy of the staged state and the session run again in it
        with the tool's run `number` tampered with; (box, Session)."""
        box = self.template.clone()
        wrapper = sessions.install_wrapper(box, tamper={number: injection})
        return box, sessions.run(box, *self.args, tool=wrapper)


def original_is_safe(outcome):
    """None when the original DNS dictionary is in force or recorded in the
    backup, so that the target is never in force without a backup that
    records the original; otherwise the problem."""
    backup = sb.tagged(plistlib.loads(outcome.backup)) if outcome.backup is not None else None
    if backup is not None and backup != BACKUP_OF_ORIGINAL:
        return "the backup records %r" % (backup,)
    if backup is None and outcome.store != ORIGINAL_VALUE:
        return "no backup, and the store holds %r" % (outcome.store,)
    return None


class CrashDuringConnect(unittest.TestCase):
    maxDiff = None

    def setUp(self):
        sessions.require_program(self)

    def check_crash(self, recorded, number, call):
        box, connected = recorded.tampered(number, faults.injection(call.name, call.ordinal, signal="KILL"))
        with box:
            if not any(made["signal"] == 9 for made in connected.runs):
                return "the kill did not hit: %r" % (connected.runs,)
            left = campaign.observe(box)
            problem = original_is_safe(left)
            if problem:
                return "after connect (%s): %s" % (connected.outcome["outcome"], problem)
            if connected.status == 0 and (left.store, left.backup is None) != (TARGET_VALUE, False):
                return "connect claimed success with %r" % (left,)
            recovered = sessions.run(box, "recover")
            final = campaign.durable_part(campaign.observe(box))
            if recovered.status != 0 or final.store != ORIGINAL_VALUE or final.backup is not None \
                    or final.quarantined:
                return "recover ended %r with %r" % (recovered.outcome, final)
        return None

    def test_a_kill_at_any_call_of_connect_leaves_what_recover_undoes(self):
        recorded = Recorded("A", CONNECT)
        points = [(number, calls[index])
                  for number, (_, calls) in enumerate(recorded.runs, 1)
                  for index in test_crash_sweep.crash_points(calls, with_start_up=True)]
        with concurrent.futures.ThreadPoolExecutor(max_workers=2) as pool:
            problems = list(pool.map(lambda point: self.check_crash(recorded, *point), points))
        failures = ["run %d %s, killed at %r: %s" % (number, recorded.runs[number - 1][0], call, problem)
                    for (number, call), problem in zip(points, problems) if problem]
        print("session crash sweep %r: %d tool runs, %d crash points, %d consistent"
              % (recorded, len(recorded.runs), len(points), problems.count(None)), flush=True)
        self.assertTrue(points)
        self.assertEqual(failures, [])


Fault = collections.namedtuple("Fault", "role error status")
# The passing errors, each on the first call that plays its role in a run.
FAULTS = [Fault("backup.open", "EIO", 78), Fault("backup.open", "EMFILE", 78),
          Fault("temporary.write", "ENOSPC", 74)]


def fault_points(recorded):
    """(run number, Fault, Call) for every run of the session and every
    fault whose role the run plays."""
    points = []
    for number, (_, calls) in enumerate(recorded.runs, 1):
        steps = [step for step in campaign.work_steps(calls) if step.role is not None]
        for fault in FAULTS:
            first = next((step.call for step in steps if step.role == fault.role), None)
            if first is not None:
                points.append((number, fault, first))
    return points


class PassingErrors(unittest.TestCase):
    maxDiff = None

    def setUp(self):
        sessions.require_program(self)

    def check_fault(self, recorded, number, fault, call):
        """Fails `call` in the tool's run `number`; (how the session ended:
        "absorbed" or "unavailable", problem or None)."""
        injection = faults.injection(call.name, call.ordinal, error=fault.error)
        box, session = recorded.tampered(number, injection)
        with box:
            end = campaign.durable_part(campaign.observe(box))
        failed = session.runs[number - 1] if len(session.runs) >= number else None
        # The session's own run numbers count the inspector's runs too;
        # none comes before a passing error has been retried.
        if failed is None or failed["exit"] != fault.status or failed["argv"] != recorded.runs[number - 1][0]:
            return None, "the report does not show the failed run: %r" % (session.runs,)
        if not set(end.quarantined) <= set(recorded.end.quarantined):
            return None, "a backup was moved aside: %r" % (session.outcome,)
        if session.outcome["outcome"] == recorded.session.outcome["outcome"]:
            return "absorbed", None if end == recorded.end else "left %r, not %r" % (end, recorded.end)
        if session.outcome["outcome"] == "unavailable":
            # Stopping early is honest as long as nothing is lost: the
            # target is never left in force without a backup.
            if end.backup is None and end.store == TARGET_VALUE:
                return None, "ended unavailable with the target in force and no backup"
            return "unavailable", None
        return None, "ended %r" % (session.outcome,)

    def test_one_passing_error_at_each_step_is_reported_and_never_quarantines(self):
        procedures = [Recorded("A", CONNECT), Recorded("D", CONNECT), Recorded("C", ["disconnect"]),
                      Recorded("D", ["disconnect"]), Recorded("C", ["recover"]), Recorded("B", ["recover"])]
        failures = []
        for recorded in procedures:
            points = fault_points(recorded)
            self.assertTrue(points, recorded)
            with concurrent.futures.ThreadPoolExecutor(max_workers=2) as pool:
                endings, problems = zip(*pool.map(lambda point: self.check_fault(recorded, *point), points))
            failures += ["%r, run %d %s, %s on %r: %s" % (recorded, number, recorded.runs[number - 1][0],
                                                          fault.error, call, problem)
                         for (number, fault, call), problem in zip(points, problems) if problem]
            print("session passing errors %r (%s): %d faults, %d absorbed, %d ended unavailable"
                  % (recorded, recorded.session.outcome["outcome"], len(points), endings.count("absorbed"),
                     endings.count("unavailable")), flush=True)
        self.assertEqual(failures, [])


if __name__ == "__main__":
    unittest.main()
