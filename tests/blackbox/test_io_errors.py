"""Every file call of every writing command failing, once, with each error
it can really return.

For each writing command in its realistic state, every call that it makes
under the transaction lock on the state directory, the backup, the marker
or the store is failed in turn, at its own occurrence, with each error that
kind of call can give (campaign.ERRORS; the sanitizer build takes only the
first, the same path through the tool). The run must then end with the
status and the one message line that the tool's tables give for that step
(an errno line carries the injected error's text), and leave exactly the
state before the run when the step failed before the change, or the state
a normal run leaves when the change was made already. A call whose result
the tool does not use (closing what was only read, releasing the lock) must
change nothing at all. No temporary file may stay behind, and a run that
lost a write never exits 0. Afterwards a normal run of the same command
must succeed and reach the normal end.
"""

import concurrent.futures
import unittest

import campaign
import faults


def check_fault(scenario, step, error):
    """Fails `step`'s call with `error`; (runs made, problem or None)."""
    normal, _, before, after = scenario.recording()
    try:
        expected = campaign.expectation(scenario, step)
    except (KeyError, IndexError):
        return 0, "no expected outcome for a failing %s" % step.role
    call = step.call
    with scenario.template.clone() as box:
        result, trace = faults.record(box, scenario.args,
                                      injection=faults.injection(call.name, call.ordinal, error=error))
        hit = [made for made in trace if made.injected]
        if [(made.name, made.ordinal, campaign.first_argument(made)) for made in hit] != \
                [(call.name, call.ordinal, campaign.first_argument(call))]:
            return 1, "the fault hit %r" % (hit,)
        left = campaign.observe(box)
        if expected is campaign.IGNORED:
            want = (normal.status, campaign.steady_stdout(normal.stdout), normal.stderr, after)
        else:
            want = (expected.status, b"", campaign.message_line(expected, error),
                    before if expected.effect == "before" else after)
        got = (result.status, campaign.steady_stdout(result.stdout), result.stderr, left)
        if got != want:
            return 1, "ended as %r, not %r" % (got, want)
        again = box.tool(*scenario.args, timeout=30)
        if (again.status, again.stderr) != (0, b""):
            return 2, "the next run gave %r" % (again,)
        if campaign.durable_part(campaign.observe(box)) != campaign.durable_part(after):
            return 2, "the next run left %r" % (campaign.observe(box),)
    return 2, None


class IoErrors(unittest.TestCase):
    # The lists of problems are the report: show them whole.
    maxDiff = None

    def test_every_failing_file_call_ends_the_run_as_the_tables_say(self):
        runs = injected = held = 0
        failures = []
        for scenario in campaign.scenarios():
            _, calls, _, _ = scenario.recording()
            plan = [(step, error) for step in campaign.work_steps(calls) if step.role is not None
                    for error in campaign.errors_to_inject(step.call)]
            self.assertTrue(plan, scenario)
            with concurrent.futures.ThreadPoolExecutor(max_workers=2) as pool:
                outcomes = list(pool.map(lambda item: check_fault(scenario, *item), plan))
            for (step, error), (made, problem) in zip(plan, outcomes):
                runs += made
                injected += 1
                if problem is None:
                    held += 1
                else:
                    failures.append("%s, %r failing with %s: %s" % (scenario, step.call, error, problem))
            print("I/O-error sweep %s: %d faults injected, %d held"
                  % (scenario, len(plan), sum(1 for _, problem in outcomes if problem is None)), flush=True)
        print("I/O-error sweep: %d runs, %d faults injected, %d held" % (runs, injected, held), flush=True)
        self.assertEqual(failures, [])


if __name__ == "__main__":
    unittest.main()
