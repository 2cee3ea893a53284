"""ovrik-dnsctl-session against runs that the kernel holds, and against the
resource limits of whoever starts it.

- A run asleep on a frozen file system (an ext4 image on a loop device,
  frozen with fsfreeze) outlives its deadline, and SIGKILL cannot end it
  until the thaw. The session must not wait for it: within a short bound
  after the kill it reports the run unreaped, with its pid, and the
  procedure ends as it ends after a killed run, while the file system is
  still frozen. After the thaw the kill takes effect: the run never got to
  start the tool.
- Started under a low soft limit on file size or descriptors, which makes
  the tool itself fail, the session still connects: the tool's runs get
  the hard limits.

The machine these run on has loop devices and fsfreeze; a missing one is
a failure, not a reason to skip.
"""

import json
import os
import queue
import shutil
import subprocess
import tempfile
import threading
import time
import unittest

import sandbox as sb
import sessions
from campaign import ADDRESSES, ORIGINAL, SERVICE
from sandbox import Sandbox

CONNECT = ["connect", SERVICE] + list(ADDRESSES)
FROZEN = "Library/Frozen"
DEADLINE_MS = 2000
# The deadline, the library's wait after the kill (1 s), and ample room for
# a loaded machine; a session that waits for the thaw never comes back.
OUTCOME_WITHIN_S = 30


class FrozenFileSystem:
    """An ext4 image mounted on a loop device at a host directory, frozen
    and thawed with fsfreeze. close() always thaws and unmounts."""

    def __init__(self, mount_point):
        self.mount_point = mount_point
        self.work = tempfile.mkdtemp(prefix="ovrik-frozen-")
        self.mounted = False
        self.frozen = False
        image = os.path.join(self.work, "image")
        with open(image, "wb") as handle:
            handle.truncate(16 << 20)
        try:
            subprocess.run(["mkfs.ext4", "-q", "-F", image], check=True, capture_output=True)
            os.makedirs(mount_point, exist_ok=True)
            subprocess.run(["mount", "-o", "loop", image, mount_point], check=True, capture_output=True)
            self.mounted = True
        except BaseException:
            self.close()
            raise

    def freeze(self):
        subprocess.run(["fsfreeze", "--freeze", self.mount_point], check=True, capture_output=True)
        self.frozen = True

    def thaw(self):
        if self.frozen:
            subprocess.run(["fsfreeze", "--unfreeze", self.mount_point], check=True, capture_output=True)
            self.frozen = False

    def close(self):
        try:
            self.thaw()
        finally:
            if self.mounted:
                # The killed runs leave the file system as they die, just
                # after the thaw.
                for _ in range(50):
                    if subprocess.run(["umount", self.mount_point], capture_output=True).returncode == 0:
                        break
                    time.sleep(0.2)
                else:
                    subprocess.run(["umount", "--lazy", self.mount_point], capture_output=True)
                self.mounted = False
            shutil.rmtree(self.work, ignore_errors=True)


def stuck_stand_in(box):
    """A stand-in for the tool that first writes on the frozen file system
    (and sleeps there, in the kernel, until the thaw), then runs the tool."""
    return sessions.make_stand_in(box, "stuck-tool", "#!/bin/sh\n"
                                  "echo \"$*\" > /%s/run\n"
                                  "exec %s \"$@\"\n" % (FROZEN, sessions.TOOL))


class StartedSession:
    """One session running in the background; its lines as they come."""

    def __init__(self, box, argv):
        self.lines = queue.Queue()
        self.process = box.popen(argv)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.process.stdout:
            self.lines.put(line.decode(errors="replace").rstrip("\n"))

    def lines_until_outcome(self, seconds):
        """Every line up to and including the outcome's, or None when no
        outcome came within SECONDS."""
        end = time.monotonic() + seconds
        seen = []
        while True:
            try:
                line = self.lines.get(timeout=max(0.0, end - time.monotonic()))
            except queue.Empty:
                return None
            seen.append(line)
            if line.startswith("outcome:") or line.startswith("{\"outcome\""):
                return seen

    def finish(self):
        """Waits for the sandbox to end (after the thaw); kills it if it
        does not."""
        try:
            self.process.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.process.stdout.close()
        self.process.stderr.close()


def session_argv(tool, *extra):
    return [sessions.SESSION, "--tool", tool, "--status-tool", sessions.INSPECTOR, "--retry-delay-ms", "1",
            "--attempts", "1", "--deadline-ms", str(DEADLINE_MS), *extra]


class UnreapedRun(unittest.TestCase):
    def setUp(self):
        sessions.require_program(self)
        for program in ("mkfs.ext4", "fsfreeze", "losetup"):
            self.assertTrue(shutil.which(program) or os.path.exists("/usr/sbin/" + program),
                            "%s is missing on this machine" % program)

    def killed_run_outcome(self):
        """The outcome (a dict) of the same session when its first tool run
        is killed by SIGKILL: what an unreaped run must lead to."""
        with Sandbox() as box:
            box.make_proper_tree()
            sb.set_dns(box, SERVICE, ORIGINAL)
            killed = sessions.make_stand_in(box, "killed-tool", "#!/bin/sh\nkill -KILL $$\n")
            session = sessions.run(box, *CONNECT, tool=killed, attempts=1,
                                   options=["--deadline-ms", str(DEADLINE_MS)])
            self.assertTrue(session.runs and session.runs[-1]["signal"] == 9, session)
            return session.outcome, session.status

    def test_a_run_asleep_on_a_frozen_file_system_is_left_unreaped(self):
        expected_outcome, expected_status = self.killed_run_outcome()
        with Sandbox() as box:
            box.make_proper_tree()
            sb.set_dns(box, SERVICE, ORIGINAL)
            stand_in = stuck_stand_in(box)
            frozen = FrozenFileSystem(box.path(FROZEN))
            started = []
            try:
                frozen.freeze()
                # Once as JSON, once as text, one after the other, both
                # while the file system stays frozen.
                for extra in (["--json"], []):
                    session = StartedSession(box, session_argv(stand_in, *extra, *CONNECT))
                    started.append(session)
                    began = time.monotonic()
                    lines = session.lines_until_outcome(OUTCOME_WITHIN_S)
                    self.assertIsNotNone(lines, "the session waited for the frozen run (%s)" % extra)
                    self.assertTrue(frozen.frozen)
                    # The deadline, then the library's second after the kill.
                    self.assertGreaterEqual(time.monotonic() - began, (DEADLINE_MS + 1000) / 1000.0)
                    if extra:
                        runs = [json.loads(line) for line in lines[:-1]]
                        outcome = json.loads(lines[-1])
                        stuck = [run for run in runs if run["argv"][0] == "snapshot"]
                        self.assertEqual(len(stuck), 1, runs)
                        self.assertEqual((stuck[0]["exit"], stuck[0]["signal"], stuck[0]["timed_out"],
                                          stuck[0]["status_lost"]), (None, None, True, False), stuck[0])
                        self.assertIsInstance(stuck[0]["unreaped_pid"], int)
                        self.assertGreater(stuck[0]["unreaped_pid"], 1)
                        self.assertEqual(outcome["outcome"], expected_outcome["outcome"], outcome)
                        self.assertIn("had not ended 1000 ms after it was killed", outcome["explanation"])
                    else:
                        stuck = [line for line in lines if ": snapshot " in line]
                        self.assertEqual(len(stuck), 1, lines)
                        self.assertRegex(stuck[0], r"^run \d+: snapshot .*: timed out; killed, but not ended "
                                                   r"after 1000 ms \(pid \d+\)$")
                        self.assertTrue(lines[-1].startswith("outcome: %s: " % expected_outcome["outcome"]),
                                        lines[-1])
            finally:
                frozen.close()
                for session in started:
                    session.finish()
            # Each session ended as after a killed run.
            for session in started:
                self.assertEqual(session.process.returncode, expected_status)
            # The kill took effect at the thaw: neither run got as far as
            # the tool, so no backup was written.
            self.assertFalse(os.path.exists(box.path(sb.BACKUP)))
            self.assertEqual(sb.get_dns(box, SERVICE), ORIGINAL)


class InheritedLimits(unittest.TestCase):
    def setUp(self):
        sessions.require_program(self)

    def test_a_low_soft_limit_does_not_reach_the_tool(self):
        cases = [
            # A backup is far above 100 bytes: "File too large".
            ("--fsize=100:unlimited", 74),
            # The tool cannot open its state directory and lock.
            ("--nofile=5:1024", 74),
        ]
        for limit, direct_status in cases:
            with self.subTest(limit=limit):
                with Sandbox() as box:
                    box.make_proper_tree()
                    sb.set_dns(box, SERVICE, ORIGINAL)
                    # The limit does bite: the tool run under it fails.
                    direct = box.tool("snapshot", SERVICE, *ADDRESSES, wrapper=("prlimit", limit))
                    self.assertEqual(direct.status, direct_status, direct)
                with Sandbox() as box:
                    box.make_proper_tree()
                    sb.set_dns(box, SERVICE, ORIGINAL)
                    argv = [sessions.SESSION, "--json", "--tool", sessions.TOOL, "--status-tool",
                            sessions.INSPECTOR, *CONNECT]
                    result = box.run(argv, wrapper=("prlimit", limit), timeout=120)
                    lines = [json.loads(line) for line in result.stdout.decode().splitlines() if line.strip()]
                    self.assertEqual(result.status, 0, result)
                    self.assertEqual(lines[-1]["outcome"], "reached", lines)
                    self.assertEqual(sb.get_dns(box, SERVICE)["ServerAddresses"], list(ADDRESSES))


if __name__ == "__main__":
    unittest.main()
