"""The session program itself killed at each of its own system calls: the
procedure lock, the target record's look, write and removal, and each
start of a tool run. Whatever the moment, the machine is left in a state
that the next procedure takes up: the target is never in force without a
backup that records the original, and a recover afterwards puts the
original back and leaves neither a backup nor a record."""

import concurrent.futures
import unittest

import faults
import sandbox as sb
import sessions
import test_transaction_table as table
from sandbox import BACKUP, STATE, Sandbox, get_dns, read_backup

SERVICE = table.SERVICE
ORIGINAL = table.ORIGINAL
TARGET = table.TARGET
RECORD = STATE + "/session-target"
CONNECT = ["connect", SERVICE] + table.ADDRESSES

# The calls at which a kill can leave something half done: the session's
# files and each tool run's start.
SWEPT = {"openat", "write", "fsync", "rename", "renameat", "renameat2", "unlinkat", "flock", "newfstatat",
         "fstat", "mkdirat", "fchown", "fchmod", "clone", "clone3", "vfork", "execve"}


def session_argv(args):
    return [sessions.SESSION, "--json", "--tool", sessions.TOOL, "--status-tool", sessions.INSPECTOR,
            "--retry-delay-ms", "1"] + list(args)


def traced(options, args):
    """The session program under strace, its own calls only: the tool runs
    it starts are not traced, so no injection can reach them."""
    return ["env", "ASAN_OPTIONS=detect_leaks=0", "strace", "-qq"] + options + ["--"] + session_argv(args)


def stage(box, connected):
    table.reach(box, "A", ORIGINAL)
    if connected:
        assert sessions.run(box, *CONNECT).status == 0


class SessionCrash(unittest.TestCase):
    maxDiff = None

    def setUp(self):
        sessions.require_program(self)

    def calls_of(self, args, connected):
        with Sandbox() as box:
            stage(box, connected)
            box.run(traced(["-o", "/tmp/trace"], args), timeout=120)
            with open(box.path("tmp/trace"), encoding="utf-8", errors="replace") as handle:
                return faults.parse_trace(handle.read())

    def check(self, args, connected, call):
        with Sandbox() as box:
            stage(box, connected)
            injection = faults.injection(call.name, call.ordinal, signal="KILL")
            killed = box.run(traced(["-o", "/dev/null", "-e", "trace=" + call.name, "-e", "inject=" + injection],
                                    args), timeout=120)
            if not killed.killed:
                return "not killed: %r" % (killed,)
            backup = read_backup(box)
            if backup is None and get_dns(box, SERVICE) != ORIGINAL:
                return "no backup, and the store holds %r" % (get_dns(box, SERVICE),)
            if backup is not None and backup.get("OriginalDNS") != ORIGINAL:
                return "the backup records %r" % (backup,)
            recovered = sessions.run(box, "recover")
            if (recovered.status, get_dns(box, SERVICE), box.describe(BACKUP), box.describe(RECORD)) != \
                    (0, ORIGINAL, None, None):
                return "recover ended %r, store %r, backup %r, record %r" % (
                    recovered.outcome, get_dns(box, SERVICE), box.describe(BACKUP), box.describe(RECORD))
            # And the next connection works as the first did.
            again = sessions.run(box, *CONNECT)
            if again.status != 0 or read_backup(box)["OriginalDNS"] != ORIGINAL:
                return "the next connect ended %r" % (again.outcome,)
        return None

    def sweep(self, args, connected):
        calls = [call for call in self.calls_of(args, connected) if call.name in SWEPT]
        # From the first look at the state tree on: what comes before is the
        # program's own start-up, which touches nothing.
        start = next(index for index, call in enumerate(calls) if "Application Support" in call.args)
        points = calls[start:]
        with concurrent.futures.ThreadPoolExecutor(max_workers=2) as pool:
            problems = list(pool.map(lambda call: self.check(args, connected, call), points))
        failures = ["killed at %r: %s" % (call, problem) for call, problem in zip(points, problems) if problem]
        print("session self-crash sweep %s: %d crash points, %d consistent"
              % (args[0], len(points), problems.count(None)), flush=True)
        self.assertTrue(any(RECORD.split("/")[-1] in call.args for call in points), points)
        self.assertEqual(failures, [])

    def test_a_kill_of_connect_at_any_of_its_calls(self):
        self.sweep(CONNECT, connected=False)

    def test_a_kill_of_disconnect_at_any_of_its_calls(self):
        self.sweep(["disconnect"], connected=True)


if __name__ == "__main__":
    unittest.main()
