"""Runs of the tool exclude each other through the lock file: a run waits,
without a time limit, for the holder to let go, then carries on."""

import errno
import fcntl
import os
import time
import unittest

import faults
from sandbox import LOCK, PROPER_TREE, TOOL, USAGE, Sandbox

UNKNOWN = "frobnicate"
# Long enough that a run which ignored the lock would have finished many
# times over (a normal run takes a few milliseconds).
BLOCKED_FOR = 1.5


def hold_lock(box):
    """An exclusive flock on the sandbox's lock file, taken from outside the
    sandbox: the same file, so the same lock."""
    fd = os.open(box.path(LOCK), os.O_RDWR | os.O_NOFOLLOW | os.O_CLOEXEC)
    fcntl.flock(fd, fcntl.LOCK_EX)
    return fd


def someone_holds(box):
    """True while another process holds the lock. The probe takes the lock
    for an instant when it is free, which only delays a run starting then."""
    fd = os.open(box.path(LOCK), os.O_RDWR | os.O_NOFOLLOW | os.O_CLOEXEC)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        return False
    except OSError as error:
        if error.errno != errno.EWOULDBLOCK:
            raise
        return True
    finally:
        os.close(fd)


def wait_until(condition, timeout=30.0):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError("condition not reached in %.0f s" % timeout)
        time.sleep(0.02)


class Lock(unittest.TestCase):
    def assert_blocked(self, process):
        time.sleep(BLOCKED_FOR)
        self.assertIsNone(process.poll(), "the run did not wait for the lock")

    def finish(self, process):
        stdout, stderr = process.communicate(timeout=30)
        return process.returncode, stdout, stderr

    def start(self, box, command):
        """A run in the background, killed at the end of the test if it is
        still going."""
        process = box.popen(command)

        def stop():
            if process.poll() is None:
                process.kill()
            process.communicate()
        self.addCleanup(stop)
        return process

    def test_a_run_waits_while_another_process_holds_the_lock(self):
        for args in ([UNKNOWN], ["restore", "extra"]):
            with self.subTest(args=args), Sandbox() as box:
                box.make_proper_tree()
                holder = hold_lock(box)
                try:
                    waiting = self.start(box, [TOOL] + args)
                    self.assert_blocked(waiting)
                finally:
                    os.close(holder)
                self.assertEqual(self.finish(waiting), (64, b"", USAGE))
                self.assertEqual(box.tree(), PROPER_TREE)

    def test_a_second_run_waits_for_the_first_to_finish(self):
        # The first run is held for a while right after it took the lock,
        # as a slow command would be.
        with Sandbox() as box:
            first = self.start(box, faults.tamper_command([UNKNOWN], "flock", "1", delay_exit="6s"))
            wait_until(lambda: os.path.exists(box.path(LOCK)) and someone_holds(box))
            second = self.start(box, [TOOL, UNKNOWN])
            self.assert_blocked(second)
            self.assertIsNone(first.poll())
            self.assertEqual(self.finish(first), (64, b"", USAGE))
            self.assertEqual(self.finish(second), (64, b"", USAGE))
            self.assertEqual(box.tree(), PROPER_TREE)

    def test_a_run_that_dies_holding_the_lock_does_not_block_the_next(self):
        with Sandbox() as box:
            killed = faults.kill_at(box, [UNKNOWN], "write", 1)
            self.assertTrue(killed.killed, killed)
            result = box.tool(UNKNOWN, timeout=30)
            self.assertEqual((result.status, result.stderr), (64, USAGE))

    def test_simultaneous_first_runs_build_one_proper_tree(self):
        # Runs that lose a creation race only verify what the winner made;
        # one that looks before the winner has set the mode may refuse it,
        # but none may fail any other way or leave a wrong tree.
        refused = b"ovrik-dnsctl: persistent state directory is unsafe or unavailable: " \
                  b"Operation not permitted\n"
        for _ in range(5):
            with Sandbox() as box:
                runs = [self.start(box, [TOOL, UNKNOWN]) for _ in range(4)]
                outcomes = [self.finish(run) for run in runs]
                for status, stdout, stderr in outcomes:
                    self.assertIn((status, stdout, stderr), [(64, b"", USAGE), (74, b"", refused)])
                self.assertEqual(box.tree(), PROPER_TREE)
                result = box.tool(UNKNOWN, timeout=30)
                self.assertEqual((result.status, result.stderr), (64, USAGE))


if __name__ == "__main__":
    unittest.main()
