"""What a power cut can leave on disk while a command changes the state
directory, modelled from the calls of a real run, and whether the tool
copes with every such state.

The run's file-system operations in the state directory are taken from its
trace: creating the temporary file, writing it, syncing it, renaming, removing,
syncing the directory. A cut after any prefix of them leaves on disk what
was synced and any of what was not, under the rules that file systems
actually give:

- bytes written to a file and not yet synced with it may be lost, partly
  written, written, or present as zeros (the size reached the disk before
  the data);
- creations, renames and removals not yet followed by a sync of the
  directory may be lost, latest first: the directory keeps their order;
- data and names are independent, so a rename may reach the disk before the
  bytes of the file it names: the torn backup.

Owner and mode changes are not modelled: the tool creates its files with
the mode and owner that the changes then confirm. The store is not part of
the model: it lives in memory and is rebuilt at boot from the system's
settings, which a snapshot never changes.

Each state is laid out in a fresh state directory, with the store as it
was. The command's result must be durable in the state where the whole run
took place (it has reported success by then); any backup present must be
complete; and the tool must take the transaction on to its end from there.
The model must also be able to fail: without the file sync, or without the
directory sync, some state must break these rules. That shows the model,
not the tool, so the sanitizer build, several times slower, leaves it to
the release build.
"""

import itertools
import os
import plistlib
import unittest

import campaign
import sandbox as sb
from sandbox import STATE

# What un-synced bytes may have become.
DATA_FATES = ("lost", "partial", "complete", "zeros")


def operations(calls):
    """The recorded run's operations on the state directory, in order, as
    tuples: ("create", name), ("write", name, data), ("sync", name),
    ("rename", old, new), ("unlink", name), ("directory sync",). Taken from
    the calls themselves, not from what they are meant to do, so that a
    change in how the tool writes shows up in the model."""
    result = []
    names = {}
    for step in campaign.work_steps(calls):
        call = step.call
        if step.role in (None, "release", "output") or step.store is not None or call.failed:
            continue
        texts = campaign.strings(call)
        fd = campaign.first_argument(call)
        if call.name == "openat" and "O_CREAT" in call.args:
            names[campaign.returned_descriptor(call)] = texts[0].decode()
            result.append(("create", texts[0].decode()))
        elif call.name == "openat":
            names[campaign.returned_descriptor(call)] = texts[0].decode()
        elif call.name == "write":
            assert len(texts[0]) == int(call.result.split()[0]), "strace shortened the bytes: %r" % call
            result.append(("write", names[fd], texts[0]))
        elif call.name == "fsync":
            result.append(("sync", names[fd]) if fd in names else ("directory sync",))
        elif call.name in ("renameat2", "renameat"):
            result.append(("rename", texts[0].decode(), texts[1].decode()))
        elif call.name == "unlinkat":
            result.append(("unlink", texts[0].decode()))
    return result


def crash_states(operations, initial):
    """Every distinct state of the state directory ({name: bytes}) that a
    power cut during `operations` can leave, each with whether the whole
    run had taken place. `initial` is the directory before the run."""
    seen = set()
    for cut in range(len(operations) + 1):
        done = operations[:cut]
        for state in _states_after(done, initial):
            # The same files mean more once the run has reported success.
            key = (tuple(sorted(state.items())), cut == len(operations))
            if key in seen:
                continue
            seen.add(key)
            yield state, cut == len(operations)


def _states_after(done, initial):
    last_directory_sync = max((i for i, op in enumerate(done) if op[0] == "directory sync"), default=-1)
    entries = [i for i, op in enumerate(done) if op[0] in ("create", "rename", "unlink")]
    durable = [i for i in entries if i < last_directory_sync]
    pending = [i for i in entries if i > last_directory_sync]
    for kept, fate in itertools.product(range(len(pending) + 1), DATA_FATES):
        yield _lay_out(done, initial, durable + pending[:kept], fate)


def _lay_out(done, initial, entry_ops, fate):
    """The directory after the entry operations `entry_ops` (indexes into
    `done`), with files holding their synced bytes and, of the rest, what
    `fate` says."""
    contents = {name: (data, b"") for name, data in initial.items()}
    synced_upto = {}
    for i, op in enumerate(done):
        if op[0] == "sync":
            synced_upto[op[1]] = i
    files = {}  # name in the directory -> file it names
    for name in initial:
        files[name] = name
    for i, op in enumerate(done):
        if op[0] == "create":
            contents.setdefault(op[1], (b"", b""))
        elif op[0] == "write":
            synced, unsynced = contents[op[1]]
            if i < synced_upto.get(op[1], -1):
                contents[op[1]] = (synced + unsynced + op[2], b"")
            else:
                contents[op[1]] = (synced, unsynced + op[2])
        if i in entry_ops:
            if op[0] == "create":
                files[op[1]] = op[1]
            elif op[0] == "rename":
                files[op[2]] = files.pop(op[1])
            elif op[0] == "unlink":
                del files[op[1]]
    return {name: _with_fate(*contents[file], fate) for name, file in files.items()}


def _with_fate(synced, unsynced, fate):
    if fate == "lost":
        return synced
    if fate == "partial":
        return synced + unsynced[:len(unsynced) // 2]
    if fate == "zeros":
        return synced + bytes(len(unsynced))
    return synced + unsynced


def without(operations, kind):
    """The operations with every one of `kind` removed: the run as it would
    be if the tool did not make that call."""
    return [op for op in operations if op[0] != kind]


class PowerLoss(unittest.TestCase):
    # The lists of problems are the report: show them whole.
    maxDiff = None

    SCENARIOS = ("snapshot with an original", "snapshot without an original", "discard-backup",
                 "quarantine-backup")

    def initial_directory(self, scenario):
        with scenario.template.clone() as box:
            return {name: box.read(STATE + "/" + name) for name in box.listdir(STATE)}

    def check_state(self, scenario, state, whole_run, after, end):
        """The problem with `state`, or None."""
        with scenario.template.clone() as box:
            for name in box.listdir(STATE):
                os.unlink(box.path(STATE + "/" + name))
            for name, data in state.items():
                box.make_file(STATE + "/" + name, data)
            left = campaign.observe(box)
            if whole_run and campaign.durable_part(left) != after:
                return "the reported result is not on disk: %r" % (left,)
            if left.backup is not None:
                try:
                    recorded = sb.tagged(plistlib.loads(left.backup))
                except Exception as error:  # a torn file raises one of several kinds
                    return "torn backup of %d bytes: %s" % (len(left.backup), error)
                if recorded != sb.tagged(campaign.envelope(scenario.original)):
                    return "the backup records %r" % (recorded,)
            steps = [(campaign.RESTORE, campaign.original_value(scenario.original))] + scenario.finish
            problem = campaign.finish(box, scenario, steps)
            if problem is not None:
                return problem
            final = campaign.durable_part(campaign.observe(box))
            if final != end:
                return "the transaction ended in %r, not %r" % (final, end)
        return None

    def run_model(self, scenario, ops, initial, after, end):
        """(states checked, [problems])."""
        problems = []
        count = 0
        for state, whole_run in crash_states(ops, initial):
            count += 1
            problem = self.check_state(scenario, state, whole_run, after, end)
            if problem is not None:
                problems.append("%s, %s: %s" % (sorted(state), "whole run" if whole_run else "cut", problem))
        return count, problems

    def test_every_state_a_power_cut_can_leave_is_recovered(self):
        failures = []
        by_name = {scenario.name: scenario for scenario in campaign.scenarios()}
        for name in self.SCENARIOS:
            scenario = by_name[name]
            _, calls, _, after = scenario.recording()
            after = campaign.durable_part(after)
            end = campaign.reference_end(scenario)
            initial = self.initial_directory(scenario)
            ops = operations(calls)

            count, problems = self.run_model(scenario, ops, initial, after, end)
            failures += problems
            line = "power-loss model %s: %d states, %d consistent" % (name, count, count - len(problems))

            # The model must tell a tool that skips a sync from one that
            # does not: each variant must leave at least one bad state.
            variants = [(kind, label) for kind, label in (("sync", "without the file sync"),
                                                          ("directory sync", "without the directory sync"))
                        if any(op[0] == kind for op in ops) and not campaign.sanitized()]
            for kind, label in variants:
                faulty_count, faulty_problems = self.run_model(scenario, without(ops, kind), initial, after, end)
                line += "; %s: %d states, %d failed" % (label, faulty_count, len(faulty_problems))
                if not faulty_problems:
                    failures.append("%s %s: no state fails, so the model cannot see a missing sync"
                                    % (name, label))
            print(line, flush=True)
        self.assertEqual(failures, [])


if __name__ == "__main__":
    unittest.main()
