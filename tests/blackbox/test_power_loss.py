"""What a power cut can leave on disk while a command changes the state
directory, modelled from the calls of a real run, and whether the tool
copes with every such state.

The run's file-system operations in the state directory are taken from its
trace: creating the temporary file, writing it, syncing it, renaming, removing,
syncing the directory; and, from its start-up, the syncs of the levels of
the state tree. A cut after any prefix of them leaves on disk what was
synced and any of what was not, under the rules that file systems actually
give:

- bytes written to a file and not yet synced with it may be lost, partly
  written, written, or present as zeros (the size reached the disk before
  the data);
- creations, renames and removals not yet followed by a sync of the
  directory may be lost, latest first: the directory keeps their order;
- data and names are independent, so a rename may reach the disk before the
  bytes of the file it names: the torn backup;
- a directory's own entry is durable only once its parent is synced, not
  by a sync of the directory itself: a run that died right after making
  the tree leaves entries that a cut may lose, and with one of them the
  state directory and all below it, however well synced.

Owner and mode changes are not modelled: the tool creates its files with
the mode and owner that the changes then confirm. The store is not part of
the model: it lives in memory and is rebuilt at boot from the system's
settings, which a snapshot never changes.

Each state is laid out in a fresh state directory, with the store as it
was. The command's result must be durable in the state where the whole run
took place (it has reported success by then); any backup present must be
complete; and the tool must take the transaction on to its end from there.
The model must also be able to fail: without the file sync, or without the
directory sync, or, over a tree that a dead run left unsynced, without the
start-up syncs of the levels above the state directory, some state must
break these rules. That shows the model, not the tool, so the sanitizer
build, several times slower, leaves it to the release build.
"""

import itertools
import os
import plistlib
import posixpath
import shutil
import unittest

import campaign
import sandbox as sb
from sandbox import STATE

# What un-synced bytes may have become.
DATA_FATES = ("lost", "partial", "complete", "zeros")


def operations(calls):
    """The recorded run's operations on the state directory, in order, as
    tuples: ("create", name), ("write", name, data), ("sync", name),
    ("rename", old, new), ("unlink", name), ("directory sync",), and from
    its start-up ("level sync", path) for a level above the state
    directory. Taken from the calls themselves, not from what they are
    meant to do, so that a change in how the tool writes shows up in the
    model."""
    result = start_up_operations(calls)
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


def start_up_operations(calls):
    """The operations of the run before it holds the lock: the syncs of the
    levels of the state tree and the lock file's creation. The run must
    find the tree made: the model does not follow the making of a level."""
    levels = {}  # descriptor -> the level it has open
    result = []
    for call in calls:
        if call.name == "flock" and "LOCK_EX" in call.args:
            break
        assert call.name not in ("mkdir", "mkdirat", "renameat", "renameat2"), call
        if call.failed:
            continue
        fd = campaign.first_argument(call)
        if call.name == "openat" and "O_DIRECTORY" in call.args:
            parent = "" if fd == "AT_FDCWD" else levels[fd] + "/"
            levels[campaign.returned_descriptor(call)] = (parent + campaign.strings(call)[0].decode()).lstrip("/")
        elif call.name == "openat" and "O_CREAT" in call.args and levels.get(fd) == STATE:
            result.append(("create", campaign.strings(call)[0].decode()))
        elif call.name == "fsync" and fd in levels:
            result.append(("directory sync",) if levels[fd] == STATE else ("level sync", levels[fd]))
        elif call.name == "close":
            levels.pop(fd, None)
    return result


def crash_states(operations, initial, unsynced=()):
    """Every distinct state that a power cut during `operations` can leave,
    each as (lost, files, whole_run): `lost` the outermost level of the
    tree whose entry the cut lost (None when the state directory is still
    reached), `files` the state directory ({name: bytes}), `whole_run`
    whether the whole run had taken place. `initial` is the directory
    before the run, `unsynced` the levels below the application-support
    directory whose entries were not yet durable then."""
    seen = set()
    for cut in range(len(operations) + 1):
        done = operations[:cut]
        synced_levels = {op[1] for op in done if op[0] == "level sync"}
        losable = sorted(level for level in unsynced if posixpath.dirname(level) not in synced_levels)
        states = [(level, {}) for level in losable]
        states += [(None, files) for files in _states_after(done, initial)]
        for lost, files in states:
            # The same files mean more once the run has reported success.
            key = (lost, tuple(sorted(files.items())), cut == len(operations))
            if key in seen:
                continue
            seen.add(key)
            yield lost, files, cut == len(operations)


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

    def check_state(self, scenario, lost, state, whole_run, after, end):
        """The problem with `state` (the state directory's files, or the
        level whose entry was `lost`), or None."""
        with scenario.template.clone() as box:
            if lost is not None:
                shutil.rmtree(box.path(lost))
            else:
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

    def run_model(self, scenario, ops, initial, after, end, unsynced):
        """(states checked, [problems])."""
        problems = []
        count = 0
        for lost, state, whole_run in crash_states(ops, initial, unsynced):
            count += 1
            problem = self.check_state(scenario, lost, state, whole_run, after, end)
            if problem is not None:
                where = "no " + lost if lost is not None else sorted(state)
                problems.append("%s, %s: %s" % (where, "whole run" if whole_run else "cut", problem))
        return count, problems

    def model(self, scenario, unsynced=()):
        """Every problem of the recorded run of `scenario` over a tree whose
        levels `unsynced` have entries not yet durable, and of each variant
        of the run without a kind of sync that fails no state."""
        _, calls, _, after = scenario.recording()
        after = campaign.durable_part(after)
        end = campaign.reference_end(scenario)
        initial = self.initial_directory(scenario)
        ops = operations(calls)

        count, failures = self.run_model(scenario, ops, initial, after, end, unsynced)
        line = "power-loss model %s: %d states, %d consistent" % (scenario.name, count, count - len(failures))

        # The model must tell a tool that skips a sync from one that
        # does not: each variant must leave at least one bad state. The
        # levels' syncs matter only where a level was left unsynced.
        kinds = (("sync", "without the file sync"), ("directory sync", "without the directory sync"))
        if unsynced:
            kinds += (("level sync", "without the start-up sync of the levels above"),)
        variants = [(kind, label) for kind, label in kinds
                    if any(op[0] == kind for op in ops) and not campaign.sanitized()]
        for kind, label in variants:
            faulty_count, faulty_problems = self.run_model(scenario, without(ops, kind), initial, after, end,
                                                           unsynced)
            line += "; %s: %d states, %d failed" % (label, faulty_count, len(faulty_problems))
            if not faulty_problems:
                failures.append("%s %s: no state fails, so the model cannot see a missing sync"
                                % (scenario.name, label))
        print(line, flush=True)
        return failures

    def test_every_state_a_power_cut_can_leave_is_recovered(self):
        failures = []
        by_name = {scenario.name: scenario for scenario in campaign.scenarios()}
        for name in self.SCENARIOS:
            failures += self.model(by_name[name])
        self.assertEqual(failures, [])

    def test_a_tree_left_unsynced_by_a_dead_run_is_made_durable_before_success(self):
        # A run that died right after making the tree left no lock file,
        # and neither the product nor the state directory's entry durable.
        # The snapshot after it syncs its backup into the state directory;
        # only the start-up sync of the levels above keeps that directory
        # reachable once the snapshot has reported success.
        scenario = next(scenario for scenario in campaign.scenarios() if scenario.name == "snapshot with an original")
        scenario.name = "snapshot over a tree left unsynced"
        template = scenario.template
        template.entries = [entry for entry in template.entries if entry[0] != sb.LOCK]
        self.assertEqual(self.model(scenario, unsynced=(sb.PRODUCT, STATE)), [])


if __name__ == "__main__":
    unittest.main()
