"""Interrupted system calls (EINTR) in the writing commands.

The tool repeats an interrupted fsync, read, write and the lock's flock
until it goes through, so interrupting one of them 1, 3 or 10 times in a
row must leave no trace: the same status, output, files and store as an
uninterrupted run. Every other call is made once: interrupted, it fails the
step it belongs to, with the status and message of any other failure of
that call and the text of EINTR, or changes nothing where the tool does not
use its result.

close is one of those others. On Linux the descriptor is released even when
close reports EINTR, so a second close could only hit a descriptor opened
since; it is never repeated. Where the tool checks the result (the
temporary backup, the synced marker), an interrupted close fails the step
like any other failed close: the data had been synced already, but nothing
that reported an error is taken for success.
"""

import concurrent.futures
import unittest

import campaign
import faults

# How many interruptions in a row. The sanitizer build, several times
# slower, takes the middle count only: the same retry loop, repeated.
TIMES = (3,) if campaign.sanitized() else (1, 3, 10)


def is_retried(call):
    """True for the calls that the tool repeats while they are interrupted."""
    if call.name == "flock":
        return "LOCK_EX" in call.args
    return call.name in ("fsync", "read", "write")


def lock_and_work(calls):
    """The taking of the lock and the calls made under it, as Steps; the
    flock has the role "lock"."""
    lock = next(index for index, call in enumerate(calls) if call.name == "flock" and "LOCK_EX" in call.args)
    return [campaign.Step(lock, calls[lock], "lock", None)] + campaign.work_steps(calls)


def identity(call):
    return call.name, call.args


def check_retried(scenario, call, times):
    """Interrupts `call` and its repetitions `times` times; the problem or None."""
    normal, _, _, after = scenario.recording()
    when = "%d..%d" % (call.ordinal, call.ordinal + times - 1)
    with scenario.template.clone() as box:
        result, trace = faults.record(box, scenario.args, injection=faults.injection(call.name, when, error="EINTR"))
        hit = [index for index, made in enumerate(trace) if made.injected]
        if len(hit) != times or any(identity(trace[index]) != identity(trace[hit[0]]) for index in hit):
            return "interrupted %r" % ([trace[index] for index in hit],)
        following = trace[hit[-1] + 1]
        if following.name != call.name or campaign.first_argument(following) != campaign.first_argument(call):
            return "after the interruptions came %r, not the same call again" % (following,)
        got = (result.status, campaign.steady_stdout(result.stdout), result.stderr, campaign.observe(box))
        want = (normal.status, campaign.steady_stdout(normal.stdout), normal.stderr, after)
        if got != want:
            return "ended as %r, not %r" % (got, want)
    return None


def check_not_retried(scenario, step):
    """Interrupts `step`'s call once; the problem or None."""
    normal, _, before, after = scenario.recording()
    call = step.call
    try:
        expected = campaign.expectation(scenario, step)
    except (KeyError, IndexError):
        return "no expected outcome for a failing %s" % step.role
    with scenario.template.clone() as box:
        result, trace = faults.record(box, scenario.args,
                                      injection=faults.injection(call.name, call.ordinal, error="EINTR"))
        hit = [index for index, made in enumerate(trace) if made.injected]
        if len(hit) != 1 or trace[hit[0]].name != call.name:
            return "interrupted %r" % ([trace[index] for index in hit],)
        following = trace[hit[0] + 1]
        if identity(following) == identity(trace[hit[0]]):
            return "the interrupted call was made again: %r" % (following,)
        if expected is campaign.IGNORED:
            want = (normal.status, campaign.steady_stdout(normal.stdout), normal.stderr, after)
        else:
            want = (expected.status, b"", campaign.message_line(expected, "EINTR"),
                    before if expected.effect == "before" else after)
        got = (result.status, campaign.steady_stdout(result.stdout), result.stderr, campaign.observe(box))
        if got != want:
            return "ended as %r, not %r" % (got, want)
    return None


class Interruptions(unittest.TestCase):
    # The lists of problems are the report: show them whole.
    maxDiff = None

    def sweep(self, label, plan_of, check):
        """Runs `check` on every item that `plan_of` gives for each scenario."""
        total = 0
        failures = []
        for scenario in campaign.scenarios():
            _, calls, _, _ = scenario.recording()
            plan = plan_of(lock_and_work(calls))
            self.assertTrue(plan, scenario)
            with concurrent.futures.ThreadPoolExecutor(max_workers=2) as pool:
                problems = list(pool.map(lambda item: check(scenario, *item), plan))
            total += len(plan)
            failures += ["%s, %r: %s" % (scenario, item, problem)
                         for item, problem in zip(plan, problems) if problem is not None]
        print("EINTR %s: %d runs, %d as required" % (label, total, total - len(failures)), flush=True)
        self.assertEqual(failures, [])

    def test_retried_calls_interrupted_repeatedly_change_nothing(self):
        self.sweep("on retried calls",
                   lambda steps: [(step.call, times) for step in steps
                                  if step.role is not None and is_retried(step.call) for times in TIMES],
                   check_retried)

    def test_other_calls_are_made_once_and_fail_their_step(self):
        self.sweep("on other calls",
                   lambda steps: [(step,) for step in steps
                                  if step.role not in (None, "lock") and not is_retried(step.call)],
                   check_not_retried)


if __name__ == "__main__":
    unittest.main()
