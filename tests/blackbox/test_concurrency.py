"""Many runs of one transaction at once, some killed mid-run, while another
program changes the DNS dictionary now and then.

WORKERS threads each start the tool again and again in one sandbox, with
the commands of one transaction (same service, same target) in a seeded
random mix. A killer SIGKILLs a random running tool process at random
moments, and a foreign writer sets a new DNS dictionary of its own with
dynstore every few hundred milliseconds. A monitor polls the store and the
backup all along. Every run is traced for flock alone, with timestamps, so
that the stretches in which runs held the lock can be laid side by side.

What must hold:
  - the lock serialises: no two runs hold it at the same time, killed
    holders included;
  - no run hangs: each ends within RUN_BOUND, also after a holder died;
  - every run that was not killed ends with a status and a message line
    that its command may give;
  - the backup is never torn: whenever it exists (and in every quarantined
    copy) it parses with plistlib as an envelope of this transaction;
  - nothing is lost: the store only ever shows the original, the target or
    a foreign dictionary; the target replaces only a dictionary that some
    backup recorded as the original, and an original is written back only
    over the target (both up to the one race nobody can close: a foreign
    write between the tool's last reading and its write);
  - at the end the transaction can be brought to its end (restore, then
    discard-backup), and the store then holds the recorded original or the
    foreign change that superseded it.

The seed is printed; OVRIK_CONCURRENCY_SEED repeats a choice of commands
and kill delays (thread timing still varies), OVRIK_CONCURRENCY_SECONDS
changes the duration.
"""

import collections
import json
import os
import plistlib
import random
import re
import signal
import subprocess
import sys
import threading
import time
import unittest

import sandbox as sb
from sandbox import BACKUP, LOCK, STATE, TOOL, Sandbox

SERVICE = "3D9E51C2-7B04-4F6A-9C1D-2E8B7A605F13"
ADDRESSES = ("1.1.1.1", "9.9.9.9")
TARGET = {"ServerAddresses": list(ADDRESSES), "SearchOrder": 5000}
ORIGINAL = {"ServerAddresses": ["192.168.1.1"], "SearchDomains": ["home.arpa"]}
MARKER = STATE + "/dns.state"

WORKERS = 8
RUN_BOUND = 15.0

DNS_ARGS = [SERVICE] + list(ADDRESSES)
# (command, weight in the mix)
MIX = [
    (["snapshot"] + DNS_ARGS, 3),
    (["apply"] + DNS_ARGS, 3),
    (["target-matches"] + DNS_ARGS, 2),
    (["restore"], 3),
    (["discard-backup"], 2),
    (["sync-state", "dns"], 1),
    (["quarantine-backup"], 2),
]


def superseded(text):
    return b"ovrik-dnsctl: superseded: " + text.encode() + b"\n"


def plain(text):
    return b"ovrik-dnsctl: " + text.encode() + b"\n"


# What a run that was not killed may end with: (status, standard error).
# The 69 outcomes and the "immediately before" ones need a foreign write
# between two readings of one run; they are allowed, and counted.
ALLOWED = {
    "snapshot": {(0, b""), (75, superseded("the current DNS dictionary belongs to a newer configuration"))},
    "apply": {(0, b""),
              (75, superseded("the current DNS dictionary changed after the durable snapshot")),
              (75, superseded("the DNS dictionary changed immediately before apply")),
              (78, plain("snapshot is required before DNS apply")),
              (69, plain("macOS did not retain the exact DNS target"))},
    "target-matches": {(0, b""), (1, b"")},
    "restore": {(0, b""),
                (75, superseded("a newer DNS dictionary was preserved instead of replaying an old snapshot")),
                (75, superseded("the DNS dictionary changed immediately before restore")),
                (69, plain("original DNS restoration did not verify"))},
    "discard-backup": {(0, b""),
                       (75, superseded("backup retained because the original DNS dictionary is not active")),
                       (75, superseded("backup retained because DNS changed before discard"))},
    "sync-state": {(0, b"")},
    "quarantine-backup": {(0, b"")},
}
RACE_OUTCOMES = {
    superseded("the DNS dictionary changed immediately before apply"),
    superseded("the DNS dictionary changed immediately before restore"),
    superseded("backup retained because DNS changed before discard"),
    plain("macOS did not retain the exact DNS target"),
    plain("original DNS restoration did not verify"),
}
_QUARANTINE_LINE = re.compile(
    rb"/Library/Application Support/OVRIK VPN/state/"
    rb"dns-original\.quarantine\.[0-9]+\.[0-9]{9}\.[0-9a-f]{8}\.plist\n")
_TRACED = re.compile(r"^(\d+\.\d+) (\w+)\((.*)$")
_GRANTED = re.compile(r"^\d+, (LOCK_\w+)\)\s+=\s+0$")
# Traced besides flock: calls that every run makes soon after it took the
# lock, whose start marks a moment when the lock was surely held.
# The store's reads (openat of its entry) and writes (renameat onto it)
# show when a run could have raced with the foreign writer.
_TRACE = "trace=flock,openat,newfstatat,fstat,write,renameat,renameat2,exit_group"


def sanitized():
    try:
        with open(os.path.join(sb.BUILD_DIR, "CMakeCache.txt"), encoding="utf-8") as handle:
            return "OVRIK_SANITIZE:BOOL=ON" in handle.read()
    except FileNotFoundError:
        return False


def canon(value):
    """A comparable text for a DNS value; None (no entry) included."""
    return "absent" if value is None else json.dumps(value, sort_keys=True)


def foreign(number):
    return {"ServerAddresses": ["10.%d.%d.53" % (number // 250, number % 250 + 1)],
            "SearchDomains": ["foreign-%d.example" % number]}


def envelope_problem(value):
    """Why `value` is not an envelope of this transaction, or None."""
    if not isinstance(value, dict):
        return "not a dictionary"
    keys = {"FormatVersion", "ServiceID", "OriginalExists", "TargetDNS"}
    if value.get("OriginalExists") is True:
        keys.add("OriginalDNS")
    if set(value) != keys:
        return "keys %s" % sorted(value)
    if value["FormatVersion"] != 1 or value["ServiceID"] != SERVICE or value["TargetDNS"] != TARGET:
        return "another transaction: %r" % value
    return None


def parent_and_name(pid):
    """(parent pid, command name) of a host process, or None once it is gone."""
    try:
        with open("/proc/%d/stat" % pid, encoding="utf-8", errors="replace") as handle:
            text = handle.read()
    except OSError:
        return None
    return int(text[text.rindex(")") + 2:].split()[1]), text[text.index("(") + 1:text.rindex(")")]


def tool_pids():
    return [int(entry) for entry in os.listdir("/proc")
            if entry.isdigit() and (parent_and_name(int(entry)) or (0, ""))[1] == "ovrik-dnsctl"]


def flock_holder(path):
    """Host pid of the process whose flock on `path` is granted, or None.
    /proc/locks names each lock by device and inode; waiters are the lines
    marked "->"."""
    record = os.stat(path)
    wanted = "%02x:%02x:%d" % (os.major(record.st_dev), os.minor(record.st_dev), record.st_ino)
    with open("/proc/locks", encoding="utf-8") as handle:
        for text in handle:
            fields = text.split()
            if len(fields) >= 6 and fields[1] == "FLOCK" and fields[5] == wanted:
                return int(fields[4])
    return None


class Run:
    def __init__(self, number, command):
        self.number = number
        self.command = command
        self.word = command[0]
        self.started = self.ended = None
        self.status = None
        self.stdout = self.stderr = b""
        self.hung = False
        self.killed_at = None  # wall-clock time just before our SIGKILL

    @property
    def killed(self):
        return self.status in (-9, 128 + 9)


class Campaign:
    """The shared state of one concurrency run."""

    def __init__(self, box, seed, seconds):
        self.box = box
        self.seed = seed
        self.deadline = time.time() + seconds
        self.running = {}  # run number -> (Run, Popen)
        self.runs = []
        self.numbers = iter(range(1, 10 ** 9))
        self.guard = threading.Lock()
        self.stop = threading.Event()
        self.foreign_writes = []  # (started, ended, canon)
        self.problems = collections.Counter()  # what went wrong, and how often
        # Monitor: every distinct store value in the order seen, with the
        # poll times around each change.
        self.transitions = []  # (previous poll time, poll time, from canon, to canon)
        self.recorded_originals = set()
        self.seen_values = {canon(ORIGINAL)}
        self.backup_polls = 0

    def trace_path(self, number):
        return "tmp/lock-%d.trace" % number

    # Workers.

    def worker(self, index):
        rng = random.Random("%d/%d" % (self.seed, index))
        commands = [command for command, weight in MIX for _ in range(weight)]
        while time.time() < self.deadline and not self.stop.is_set():
            with self.guard:
                run = Run(next(self.numbers), rng.choice(commands))
            wrapper = ("env", "ASAN_OPTIONS=detect_leaks=0",
                       "strace", "-qq", "-ttt", "-e", _TRACE, "-e", "signal=none",
                       "-o", "/" + self.trace_path(run.number), "--")
            run.started = time.time()
            process = self.box.popen([TOOL] + run.command, wrapper=wrapper)
            with self.guard:
                self.running[run.number] = (run, process)
            try:
                run.stdout, run.stderr = process.communicate(timeout=RUN_BOUND)
            except subprocess.TimeoutExpired:
                run.hung = True
                process.kill()
                run.stdout, run.stderr = process.communicate()
            run.ended = time.time()
            run.status = process.returncode
            with self.guard:
                del self.running[run.number]
                self.runs.append(run)

    # The killer.

    def killer(self):
        """Now and then SIGKILLs a tool process: the one that holds the
        lock, or any one that runs, at random."""
        rng = random.Random("%d/killer" % self.seed)
        while not self.stop.wait(rng.uniform(0.1, 0.6)):
            if rng.random() < 0.5:
                holder = self.wait_for_holder()
                victims = [holder] if holder is not None else []
            else:
                victims = tool_pids()
                rng.shuffle(victims)
            for pid in victims:
                if self.kill_tool(pid):
                    break

    def kill_tool(self, pid):
        """SIGKILLs `pid` when it is the tool in one of our runs; True when
        the signal went out."""
        with self.guard:
            running = {process.pid: run for run, process in self.running.values()}
        found = parent_and_name(pid)
        if found is None or found[1] != "ovrik-dnsctl":
            return False
        ancestor = found[0]
        while ancestor > 1 and ancestor not in running:
            ancestor = (parent_and_name(ancestor) or (0, ""))[0]
        if ancestor <= 1:
            return False
        run = running[ancestor]
        run.killed_at = time.time()
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            run.killed_at = None
            return False
        return True

    def wait_for_holder(self):
        """The pid holding the lock, waiting a little for one: between two
        holders the lock is often free."""
        for _ in range(20):
            holder = flock_holder(self.box.path(LOCK))
            if holder is not None or self.stop.wait(0.005):
                return holder
        return None

    # Another program.

    def foreign_writer(self):
        rng = random.Random("%d/foreign" % self.seed)
        number = 0
        while not self.stop.wait(rng.uniform(0.8, 2.4)):
            number += 1
            value = foreign(number)
            started = time.time()
            sb.set_dns(self.box, SERVICE, value)
            self.foreign_writes.append((started, time.time(), canon(value)))

    # The monitor.

    def read_store(self):
        try:
            with open(self.box.path(sb.store_entry(SERVICE)), "rb") as handle:
                return plistlib.loads(handle.read())
        except FileNotFoundError:
            return None

    def read_backup(self):
        """The parsed backup, or None; a backup that does not parse or is
        no envelope of this transaction is a problem."""
        try:
            with open(self.box.path(BACKUP), "rb") as handle:
                data = handle.read()
        except FileNotFoundError:
            return None
        try:
            value = plistlib.loads(data)
        except Exception as error:
            self.problems["torn backup (%d bytes): %r" % (len(data), error)] += 1
            return None
        problem = envelope_problem(value)
        if problem:
            self.problems["backup is no envelope of this transaction: " + problem] += 1
            return None
        return value

    def note_backup(self, value):
        if value is not None:
            self.backup_polls += 1
            self.recorded_originals.add(canon(value.get("OriginalDNS")))

    def monitor(self):
        previous_time, previous = time.time(), canon(self.read_store())
        while True:
            stopping = self.stop.is_set()
            self.note_backup(self.read_backup())
            now, value = time.time(), self.read_store()
            current = canon(value)
            if current == canon(TARGET) and not self.target_is_recorded():
                self.problems["the target is in force with neither a backup nor a quarantined one"] += 1
            if current != previous:
                self.transitions.append((previous_time, now, previous, current))
            previous_time, previous = now, current
            if stopping:
                return
            time.sleep(0.005)

    def target_is_recorded(self):
        names = os.listdir(self.box.path(STATE))
        return "dns-original.plist" in names or any(".quarantine." in name for name in names)

    def quarantined(self):
        result = []
        for name in sorted(os.listdir(self.box.path(STATE))):
            if ".quarantine." in name:
                with open(self.box.path(STATE + "/" + name), "rb") as handle:
                    result.append((name, handle.read()))
        return result


def read_trace(campaign, run):
    """[(stamp, call name, rest of the line)] of a run's trace; empty when
    it was killed before strace opened its output."""
    try:
        with open(campaign.box.path(campaign.trace_path(run.number)), encoding="utf-8",
                  errors="replace") as handle:
            lines = handle.read().splitlines()
    except FileNotFoundError:
        return []
    return [(float(match.group(1)), match.group(2), match.group(3))
            for match in map(_TRACED.match, lines) if match]


def lock_interval(run):
    """(acquired, released) in wall-clock time when the run held the lock,
    else None. Acquired is the start of the first call after its granted
    LOCK_EX, no earlier than the real grant; released is the start of its
    LOCK_UN (strace stamps it before letting the call run), or the moment
    just before our SIGKILL, both no later than the real release. So real
    overlaps can only look smaller here, never appear from nothing."""
    granted = acquired = released = None
    for stamp, name, rest in run.events:
        operation = _GRANTED.match(rest) if name == "flock" else None
        if granted and acquired is None:
            acquired = stamp
        if operation and operation.group(1) == "LOCK_EX":
            granted = True
        elif operation and operation.group(1) == "LOCK_UN" and acquired is not None:
            released = stamp
    if acquired is None:
        return None
    if released is None and run.killed_at is not None:
        released = max(run.killed_at, acquired)
    # Without either, nothing says when the lock went.
    return (acquired, released) if released is not None else None


def store_writes(run):
    """[(last reading, write done)] for each write of the service's entry
    by the run: the start of the last openat of the entry before the
    rename onto it, no later than the real reading, and the start of the
    call after the rename, no earlier than the real write."""
    entry = '"%s"' % sb.store_entry(SERVICE).rsplit("/", 1)[1]
    writes = []
    for index, (stamp, name, rest) in enumerate(run.events):
        if name not in ("renameat", "renameat2") or entry + ")" not in rest or not rest.endswith("= 0"):
            continue
        readings = [when for when, call, text in run.events[:index] if call == "openat" and entry in text]
        done = run.events[index + 1][0] if index + 1 < len(run.events) else run.ended
        if readings:
            writes.append((readings[-1], done))
    return writes


def overlaps(intervals):
    found = []
    latest = None
    for acquired, released, run in sorted(intervals, key=lambda item: item[0]):
        if latest is not None and acquired < latest[1] - 2e-6:
            found.append("run %d (%s) took the lock at %.6f while run %d (%s%s) held it until %.6f"
                         % (run.number, run.word, acquired, latest[2].number, latest[2].word,
                            ", killed" if latest[2].killed else "", latest[1]))
        if latest is None or released > latest[1]:
            latest = (acquired, released, run)
    return found


class Concurrency(unittest.TestCase):
    maxDiff = None

    def test_killed_and_concurrent_runs_keep_the_transaction_whole(self):
        seed = int(os.environ.get("OVRIK_CONCURRENCY_SEED") or random.SystemRandom().randrange(2 ** 32))
        seconds = float(os.environ.get("OVRIK_CONCURRENCY_SECONDS") or (16 if sanitized() else 20))
        print("concurrency: seed %d, %d workers, %.0f s" % (seed, WORKERS, seconds), file=sys.stderr)
        with Sandbox() as box:
            box.make_proper_tree()
            box.make_file(MARKER, b"session=1 dns=applied\n")
            sb.set_dns(box, SERVICE, ORIGINAL)
            campaign = Campaign(box, seed, seconds)
            self.drive(campaign)
            self.check_runs(campaign)
            self.check_lock(campaign)
            self.check_files(campaign)
            self.check_store(campaign)
            self.check_end(campaign)

    def drive(self, campaign):
        def guarded(body, *args):
            # A thread that dies must fail the test, not vanish into a
            # message on standard error.
            def run():
                try:
                    body(*args)
                except Exception as error:
                    campaign.problems["%s failed: %r" % (body.__name__, error)] += 1
                    campaign.stop.set()
            return threading.Thread(target=run)

        workers = [guarded(campaign.worker, index) for index in range(WORKERS)]
        helpers = [guarded(campaign.killer), guarded(campaign.foreign_writer), guarded(campaign.monitor)]
        for thread in workers + helpers:
            thread.start()
        for thread in workers:
            thread.join()
        campaign.stop.set()
        for thread in helpers:
            thread.join()
        for run in campaign.runs:
            run.events = read_trace(campaign, run)

    def check_runs(self, campaign):
        runs = campaign.runs
        killed = [run for run in runs if run.killed]
        hung = [run for run in runs if run.hung]
        unexpected = collections.Counter()
        seen = collections.defaultdict(collections.Counter)
        races = 0
        for run in runs:
            if run.killed:
                seen[run.word]["killed"] += 1
                continue
            seen[run.word][run.status] += 1
            outcome = (run.status, run.stderr)
            stdout_ok = (run.stdout == b"" or (run.word == "quarantine-backup" and run.status == 0
                                               and _QUARANTINE_LINE.fullmatch(run.stdout)))
            if outcome not in ALLOWED[run.word] or not stdout_ok:
                unexpected[(run.word, run.status, run.stderr, run.stdout)] += 1
            races += run.stderr in RACE_OUTCOMES
        slowest = max(run.ended - run.started for run in runs)
        print("concurrency: %d runs, %d killed by the killer, %d hung, slowest %.2f s (bound %.0f s), "
              "%d foreign writes, %d race outcomes"
              % (len(runs), len(killed), len(hung), slowest, RUN_BOUND, len(campaign.foreign_writes), races),
              file=sys.stderr)
        for word in sorted(seen):
            statuses = ", ".join("%s: %d" % item for item in sorted(seen[word].items(), key=str))
            print("concurrency:   %-17s %s" % (word, statuses), file=sys.stderr)
        self.assertEqual(hung, [], "runs that did not end within the bound")
        self.assertEqual(dict(unexpected), {}, "outcomes no command may give")
        self.assertEqual([run.number for run in killed if run.killed_at is None], [],
                         "runs killed by something other than the killer")
        # Too small a campaign proves nothing.
        self.assertGreaterEqual(len(runs), 60)
        self.assertGreaterEqual(len(killed), 10)
        self.assertGreaterEqual(len(campaign.foreign_writes), 3)
        for word in ALLOWED:
            self.assertGreaterEqual(sum(count for status, count in seen[word].items() if status != "killed"),
                                    2, word)

    def check_lock(self, campaign):
        intervals = [interval + (run,) for run in campaign.runs for interval in [lock_interval(run)] if interval]
        holders_killed = sum(1 for _, _, run in intervals if run.killed)
        print("concurrency: %d lock holdings laid side by side, %d holders killed"
              % (len(intervals), holders_killed), file=sys.stderr)
        self.assertEqual(overlaps(intervals), [])
        self.assertGreaterEqual(len(intervals), 40)
        self.assertGreaterEqual(holders_killed, 1)

    def check_files(self, campaign):
        self.assertEqual(dict(campaign.problems), {})
        for name, data in campaign.quarantined():
            value = plistlib.loads(data)
            self.assertIsNone(envelope_problem(value), name)
            campaign.recorded_originals.add(canon(value.get("OriginalDNS")))
        temporaries = [name for name in os.listdir(campaign.box.path(STATE)) if name.endswith(".tmp")]
        print("concurrency: %d backups seen by the monitor, %d quarantined, %d temporary files left by "
              "killed snapshots" % (campaign.backup_polls, len(campaign.quarantined()), len(temporaries)),
              file=sys.stderr)
        self.assertGreater(campaign.backup_polls, 0)

    def raced(self, campaign, word, canon_value):
        """True when a run of `word` wrote the store after a last reading
        that may have come before the foreign write of `canon_value` landed:
        the race that no reading can close."""
        for started, ended, written in campaign.foreign_writes:
            if written != canon_value:
                continue
            for run in campaign.runs:
                if run.word == word and any(reading <= ended and done >= started
                                            for reading, done in store_writes(run)):
                    return True
        return False

    def foreign_recorded_between(self, campaign, earlier, later):
        """True when a foreign value written between two polls was recorded
        as an original: the monitor may have missed it in the store."""
        return any(written in campaign.recorded_originals
                   for started, ended, written in campaign.foreign_writes
                   if ended >= earlier and started <= later)

    def check_store(self, campaign):
        target = canon(TARGET)
        known = {canon(ORIGINAL), target} | {written for _, _, written in campaign.foreign_writes}
        lost, races = [], 0
        seen = {canon(ORIGINAL)}
        for earlier, later, before, after in campaign.transitions:
            self.assertIn(after, known, "the store showed a value nobody wrote")
            first_sight = after not in seen
            seen.add(after)
            if after == target:
                if before in campaign.recorded_originals or \
                        self.foreign_recorded_between(campaign, earlier, later):
                    continue
                if self.raced(campaign, "apply", before):
                    races += 1
                    continue
                lost.append("the target replaced %s, which no backup recorded" % before)
            elif not first_sight and before != target:
                # Only restore writes a value the store has shown before,
                # and only over the target.
                if self.raced(campaign, "restore", before):
                    races += 1
                    continue
                lost.append("%s was written back over %s" % (after, before))
        print("concurrency: %d store changes seen, %d overwrites of a foreign write in the last moment"
              % (len(campaign.transitions), races), file=sys.stderr)
        self.assertEqual(lost, [])
        self.assertGreaterEqual(sum(1 for *_, after in campaign.transitions if after == target), 1)

    def check_end(self, campaign):
        """Brings the transaction to its end and judges where it lands."""
        box = campaign.box
        backup = campaign.read_backup()
        before = sb.get_dns(box, SERVICE)
        restore = box.tool("restore", timeout=RUN_BOUND)
        after_restore = sb.get_dns(box, SERVICE)
        discard = box.tool("discard-backup", timeout=RUN_BOUND)
        final = sb.get_dns(box, SERVICE)
        foreign_values = {written for _, _, written in campaign.foreign_writes}
        if backup is None:
            ending = "no transaction open"
            self.assertEqual((restore.status, discard.status), (0, 0))
            self.assertEqual(final, before)
            if final == TARGET:
                # quarantine-backup ended the transaction while the target
                # was in force; the original lives on in the quarantined file.
                ending = "the target left in force by quarantine-backup"
        elif before == backup.get("OriginalDNS") or before == TARGET:
            ending = "restored and discarded"
            self.assertEqual((restore.status, restore.stderr), (0, b""))
            self.assertEqual(after_restore, backup["OriginalDNS"])
            self.assertEqual((discard.status, discard.stderr), (0, b""))
            self.assertFalse(os.path.exists(box.path(BACKUP)))
        else:
            ending = "a foreign change kept"
            self.assertIn(canon(before), foreign_values)
            self.assertEqual(restore.status, 75, restore)
            self.assertEqual(discard.status, 75, discard)
            self.assertEqual(final, before)
            self.assertEqual(plistlib.loads(box.read(BACKUP)), backup)
        self.assertIn(canon(final), foreign_values | {canon(ORIGINAL), canon(TARGET)})
        print("concurrency: end: %s; the store holds %s" % (ending, canon(final)), file=sys.stderr)


if __name__ == "__main__":
    unittest.main()
