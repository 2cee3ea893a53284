"""A writing command killed on entering any of its system calls must leave
the transaction where the next runs can take it to its end.

For each writing command in its realistic state, a normal run is recorded
and then repeated once per call, killed (SIGKILL, before the call takes
effect) on entering that call. The call is named by its kind and its number
among the calls of that kind, which is what strace counts; a run that
does not die where it should fails the sweep. Right after the kill, what the run leaves
must be either the state before it or the state a normal run leaves, apart
from leftover temporary files: a backup is absent, the old one or the new
one, never torn. The runs that finish the transaction must then all
succeed, and end exactly where they end after an uninterrupted command,
the original DNS dictionary back in the store.

In the release build every call from the moment the tool sets its
file-creation mask is a crash point; before that only the loader runs, and
nothing on disk can change. Up to the lock the calls are the same whatever
the command, so that part is swept with the first command only. The
sanitizer build runs each tool several times slower and adds hundreds of
memory calls, so there the points are only those on entering each call
under the lock that changes a file or the store and on entering the call
after it: the same distinct states on disk, each left once, for the
sanitized runs that must then finish the transaction.
"""

import concurrent.futures
import functools
import plistlib
import unittest

import campaign
import faults
import sandbox as sb


def crash_points(calls, with_start_up):
    """Indexes into `calls` of the calls to kill the run at."""
    if campaign.sanitized():
        return around_changes(calls)
    if with_start_up:
        start = next(index for index, call in enumerate(calls) if call.name == "umask")
    else:
        start = next(index for index, call in enumerate(calls) if call.name == "flock")
    return [index for index in range(start, len(calls)) if calls[index].name != "exit_group"]


def around_changes(calls):
    """The calls that change a file or the store, and the calls after them."""
    points = set()
    steps = [step for step in campaign.work_steps(calls) if step.role is not None]
    for position, step in enumerate(steps):
        if campaign.changes_something(step.call):
            points.add(step.index)
            if position + 1 < len(steps):
                points.add(steps[position + 1].index)
    return sorted(points)


class CrashSweep(unittest.TestCase):
    # The lists of problems are the report: show them whole.
    maxDiff = None

    def check_crash(self, scenario, call, before, after, end):
        """Kills the command on entering `call` and finishes the transaction;
        (the problem found or None, whether a temporary file was left)."""
        with scenario.template.clone() as box:
            killed = faults.kill_at(box, scenario.args, call.name, call.ordinal)
            if not killed.killed:
                return "the run was not killed: %r" % killed, False
            left = campaign.observe(box)
            leftover = left.temporaries > 0
            if campaign.durable_part(left) not in (before, after):
                return "left neither the old nor the new state: %r" % (left,), leftover
            if left.backup is not None:
                recorded = sb.tagged(plistlib.loads(left.backup))
                if recorded != sb.tagged(campaign.envelope(scenario.original)):
                    return "the backup records %r" % (recorded,), leftover
            problem = campaign.finish(box, scenario)
            if problem is None:
                final = campaign.durable_part(campaign.observe(box))
                if final != end:
                    problem = "the transaction ended in %r, not %r" % (final, end)
            return problem, leftover

    def test_every_crash_point_leaves_a_transaction_the_next_runs_finish(self):
        summary = []
        failures = []
        for number, scenario in enumerate(campaign.scenarios()):
            _, calls, before, after = scenario.recording()
            before, after = campaign.durable_part(before), campaign.durable_part(after)
            end = campaign.reference_end(scenario)
            points = crash_points(calls, with_start_up=number == 0)
            check = functools.partial(self.check_crash, scenario, before=before, after=after, end=end)
            # Each point runs in its own sandbox: two at a time keep both
            # cores busy while the runs wait on the kernel.
            with concurrent.futures.ThreadPoolExecutor(max_workers=2) as pool:
                problems, leftovers = zip(*pool.map(check, [calls[index] for index in points]))
            consistent = problems.count(None)
            failures += ["%s, killed at %r: %s" % (scenario, calls[index], problem)
                         for index, problem in zip(points, problems) if problem is not None]
            line = "crash sweep %s: %d crash points, %d consistent" % (scenario, len(points), consistent)
            if any(leftovers):
                line += " (%d left a temporary file behind)" % sum(leftovers)
            print(line, flush=True)
            summary.append((scenario, len(points), consistent))
        self.assertTrue(all(points > 0 for _, points, _ in summary), summary)
        self.assertEqual(failures, [])


if __name__ == "__main__":
    unittest.main()
