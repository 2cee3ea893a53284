"""What a caller leaves to the process cannot turn the tool against its own
files: closed standard descriptors, descriptors it passes down, a pipe
whose reader has gone, and a state directory swapped for another between
its check and its use."""

import os
import platform
import re
import subprocess
import time
import unittest

import faults
from envelopes import padded_original
import sandbox as sb
from sandbox import BACKUP, LOCK, PRODUCT, STATE, TOOL, Sandbox, get_dns, set_dns, tagged, write_backup

SERVICE = "0F6C3E1A-7B2D-4C59-9E8A-1D2B3C4D5E6F"
ADDRESSES = ["9.9.9.9", "149.112.112.112"]
ORIGINAL = {"ServerAddresses": ["192.168.1.1"], "SearchOrder": 100}
# The read-only inspector starts the same way as the tool.
INSPECTOR = os.path.join(sb.BUILD_DIR, "ovrik-dnsctl-status")
UNSAFE_DIRECTORY = b"ovrik-dnsctl: persistent state directory is unsafe or unavailable: Operation not permitted\n"


def closing(*fds):
    """A wrapper that runs the tool with these descriptors closed (closed,
    not redirected), as a careless caller starts it."""
    redirections = " ".join("%d>&-" % fd for fd in fds)
    return ("/bin/sh", "-c", 'exec %s "$@"' % redirections, "sh")


def staged_backup(box):
    """A backup in state B: the service's original dictionary in the store,
    recorded with the target."""
    envelope = {"FormatVersion": 1, "ServiceID": SERVICE, "OriginalExists": True,
                "OriginalDNS": ORIGINAL, "TargetDNS": {"ServerAddresses": ADDRESSES, "SearchOrder": 5000}}
    write_backup(box, envelope)
    set_dns(box, SERVICE, ORIGINAL)


def run_with_streams(box, args, stdout, stderr, timeout=30, program=TOOL):
    """Run the tool with the given host descriptors as its standard output
    and error, which Sandbox.run always captures."""
    command = box.bwrap_prefix() + [program] + list(args)
    process = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=stdout, stderr=stderr,
                             timeout=timeout, env={"PATH": "/usr/bin:/bin"})
    return process.returncode


def broken_pipe():
    """The writing end of a pipe whose reader has already gone."""
    reader, writer = os.pipe()
    os.close(reader)
    return writer


class StandardDescriptors(unittest.TestCase):
    def test_messages_never_land_in_the_lock_file(self):
        with Sandbox() as box:
            box.make_proper_tree()
            result = box.tool("nonsense", wrapper=closing(2))
            self.assertEqual((result.status, result.stdout), (64, b""))
            self.assertEqual(box.read(LOCK), b"")

    def test_the_quarantine_path_never_lands_in_the_lock_file(self):
        with Sandbox() as box:
            write_backup(box, b"not a property list")
            result = box.tool("quarantine-backup", wrapper=closing(1))
            self.assertEqual((result.status, result.stderr), (0, b""))
            self.assertEqual(box.read(LOCK), b"")
            moved = [name for name in box.listdir(STATE) if name.startswith("dns-original.quarantine.")]
            self.assertEqual(len(moved), 1)
            self.assertEqual(box.read(STATE + "/" + moved[0]), b"not a property list")

    def test_snapshot_with_every_standard_descriptor_closed(self):
        with Sandbox() as box:
            box.make_proper_tree()
            set_dns(box, SERVICE, ORIGINAL)
            result = box.tool("snapshot", SERVICE, *ADDRESSES, wrapper=closing(0, 1, 2))
            self.assertEqual(result.status, 0)
            self.assertEqual(box.read(LOCK), b"")
            recorded = sb.read_backup(box)
            self.assertEqual(tagged(recorded), tagged(
                {"FormatVersion": 1, "ServiceID": SERVICE, "OriginalExists": True, "OriginalDNS": ORIGINAL,
                 "TargetDNS": {"ServerAddresses": ADDRESSES, "SearchOrder": 5000}}))

    def test_restore_of_a_malformed_backup_changes_neither_backup_nor_lock(self):
        for closed in [(2,), (0, 1, 2)]:
            with self.subTest(closed=closed), Sandbox() as box:
                write_backup(box, b"bplist00 but nothing after it")
                before = {name: box.fingerprint(name) for name in (BACKUP, LOCK)}
                result = box.tool("restore", wrapper=closing(*closed))
                self.assertEqual(result.status, 78)
                self.assertEqual({name: box.fingerprint(name) for name in (BACKUP, LOCK)}, before)

    def test_no_null_device_ends_the_run_before_anything_is_touched(self):
        # A read-only regular file over /dev/null: opening it for writing fails.
        with Sandbox() as box:
            os.makedirs(box.path("dev"))
            box.make_file("dev/null")
            box.read_only.append("dev/null")
            result = box.tool("nonsense", wrapper=closing(2))
            self.assertEqual((result.status, result.stdout), (71, b""))
            self.assertIsNone(box.listdir(PRODUCT))


class BrokenPipe(unittest.TestCase):
    """A caller that stops reading gets the exit status, not SIGPIPE."""

    def test_failing_commands_keep_their_status(self):
        cases = [
            (["nonsense"], Sandbox.make_proper_tree, 64),
            (["restore"], lambda box: write_backup(box, b"not a property list"), 78),
        ]
        for args, stage, status in cases:
            with self.subTest(args=args), Sandbox() as box:
                stage(box)
                stderr = broken_pipe()
                try:
                    self.assertEqual(run_with_streams(box, args, subprocess.DEVNULL, stderr), status)
                finally:
                    os.close(stderr)

    def test_a_succeeding_command_keeps_its_status_and_its_work(self):
        with Sandbox() as box:
            write_backup(box, b"not a property list")
            stdout = broken_pipe()
            try:
                self.assertEqual(run_with_streams(box, ["quarantine-backup"], stdout, subprocess.PIPE), 0)
            finally:
                os.close(stdout)
            self.assertNotIn("dns-original.plist", box.listdir(STATE))

    def test_the_inspector_reports_a_report_it_could_not_write(self):
        with Sandbox() as box:
            box.make_proper_tree()
            stdout = broken_pipe()
            try:
                process = subprocess.run(box.bwrap_prefix() + [INSPECTOR], stdin=subprocess.DEVNULL, stdout=stdout,
                                         stderr=subprocess.PIPE, timeout=30, env={"PATH": "/usr/bin:/bin"})
            finally:
                os.close(stdout)
            self.assertEqual((process.returncode, process.stderr),
                             (74, b"ovrik-dnsctl-status: could not write the report: Broken pipe\n"))


class InheritedDescriptors(unittest.TestCase):
    def test_a_lock_held_only_by_an_inherited_descriptor_does_not_block_the_run(self):
        # The caller takes the lock on descriptor 9, passes it down and keeps
        # no copy of its own. The inspector would give up as busy after a
        # while; the tool would wait forever.
        holding_the_lock = ("/bin/sh", "-c", 'exec 9<>"$0"; flock -x 9; exec "$@"', "/" + LOCK)
        for argv in ([TOOL, "restore"], [INSPECTOR]):
            with self.subTest(argv=argv), Sandbox() as box:
                box.make_proper_tree()
                try:
                    result = box.run(argv, wrapper=holding_the_lock, timeout=20)
                except subprocess.TimeoutExpired:
                    self.fail("the run waited for a lock held by its own inherited descriptor")
                self.assertEqual((result.status, result.stderr), (0, b""))

    def test_without_close_range_a_descriptor_above_a_lowered_soft_limit_is_closed(self):
        # A kernel before 5.9, or a seccomp filter, refuses close_range; the
        # caller holds the lock on descriptor 100 and lowers its soft limit
        # below that number, so a loop up to the soft limit would miss it.
        # The caller runs under strace, so that strace holds no copy of the
        # descriptor that would keep the lock.
        caller = 'exec 100<>"$0"; flock -x 100; exec prlimit --nofile=64:4096 -- "$@"'
        command = ["env", "ASAN_OPTIONS=detect_leaks=0", "strace", "-f", "-qq", "-o", "/dev/null",
                   "-e", "trace=close_range", "-e", "inject=close_range:error=ENOSYS",
                   "--", "/bin/bash", "-c", caller, "/" + LOCK, TOOL, "restore"]
        with Sandbox() as box:
            box.make_proper_tree()
            try:
                result = box.run(command, timeout=20)
            except subprocess.TimeoutExpired:
                self.fail("the run waited for a lock held by its own inherited descriptor")
            self.assertEqual((result.status, result.stderr), (0, b""))


class FileSizeLimit(unittest.TestCase):
    def test_an_inherited_file_size_limit_fails_the_snapshot_cleanly(self):
        # The limit would otherwise kill the run with SIGXFSZ in the middle
        # of writing the temporary file: no status, and the file left behind.
        with Sandbox() as box:
            box.make_proper_tree()
            set_dns(box, SERVICE, padded_original(3000))
            result = box.tool("snapshot", SERVICE, *ADDRESSES, wrapper=("prlimit", "--fsize=1000", "--"))
            self.assertEqual((result.status, result.stderr), (74, (
                b"ovrik-dnsctl: could not durably snapshot the original DNS dictionary: File too large\n")))
            self.assertEqual(box.listdir(STATE), ["dnsctl.lock"])


# The open of the state directory as a traced run shows it, by absolute path
# or relative to the product directory.
STATE_OPEN = re.compile(r'"(?:[^"]*/)?state", [^"]*O_DIRECTORY')


def descendants(pid):
    """Host pids of every process below `pid`."""
    parents = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry, encoding="utf-8", errors="replace") as handle:
                text = handle.read()
        except OSError:
            continue
        parents[int(entry)] = int(text[text.rindex(")") + 2:].split()[1])
    found, frontier = set(), {pid}
    while frontier:
        frontier = {child for child, parent in parents.items() if parent in frontier} - found
        found |= frontier
    return found


# /proc/PID/syscall shows the call by number, which differs between
# architectures.
OPENAT_NUMBERS = {"x86_64": 257, "aarch64": 56}
OPENAT_NUMBER = OPENAT_NUMBERS.get(platform.machine())


def waiting_to_open(pid, name):
    """True while the process is stopped on entering openat of `name`: the
    kernel shows the call and its arguments, and the path is read from the
    process's memory."""
    try:
        with open("/proc/%d/syscall" % pid) as handle:
            fields = handle.read().split()
        if len(fields) < 3 or fields[0] != str(OPENAT_NUMBER):
            return False
        with open("/proc/%d/mem" % pid, "rb") as memory:
            memory.seek(int(fields[2], 16))
            return memory.read(len(name) + 1) == name + b"\0"
    except (OSError, ValueError):
        return False


class SwappedStateDirectory(unittest.TestCase):
    """Another root process renames the state directory away while a run is
    between checking it and opening it, and puts a directory of an ordinary
    user in its place."""

    maxDiff = None

    def swap_during_open(self, stage, args):
        """(status, stderr) of a run whose open of the state directory is
        held until the swap is done; the real directory is left at
        PRODUCT/state.real."""
        if OPENAT_NUMBER is None:
            self.skipTest("openat's number on %s is not known here" % platform.machine())
        with Sandbox() as box:
            stage(box)
            _, calls = faults.record(box, args)
        opens = [call for call in faults.find_calls(calls, "openat") if STATE_OPEN.search(call.args)]
        self.assertEqual(len(opens), 1, opens)
        box = Sandbox()
        self.addCleanup(box.cleanup)
        stage(box)
        process = box.popen(faults.tamper_command(args, "openat", str(opens[0].ordinal), delay_enter="3s"))
        try:
            deadline = time.monotonic() + 30
            path = opens[0].args.split('"')[1].encode()
            while not any(waiting_to_open(pid, path) for pid in descendants(process.pid)):
                self.assertLess(time.monotonic(), deadline, "the run never reached the open")
                self.assertIsNone(process.poll(), "the run ended before it opened the state directory")
                time.sleep(0.01)
            os.rename(box.path(STATE), box.path(PRODUCT + "/state.real"))
            box.make_dir(STATE, uid=1000, gid=1000, mode=0o777)
            real_before = self.contents(box, PRODUCT + "/state.real")
            stdout, stderr = process.communicate(timeout=30)
        except BaseException:
            process.kill()
            process.wait()
            raise
        self.assertEqual(box.listdir(STATE), [], "the run wrote into the directory swapped in")
        self.assertEqual(self.contents(box, PRODUCT + "/state.real"), real_before)
        return box, process.returncode, stderr, stdout

    @staticmethod
    def contents(box, directory):
        return {path[len(directory):]: record
                for path, record in box.fingerprint(directory).items() if path != directory}

    def test_restore_refuses_the_directory_swapped_in(self):
        box, status, stderr, stdout = self.swap_during_open(staged_backup, ["restore"])
        self.assertEqual((status, stderr, stdout), (74, UNSAFE_DIRECTORY, b""))

    def test_snapshot_refuses_the_directory_swapped_in(self):
        def stage(box):
            box.make_proper_tree()
            set_dns(box, SERVICE, ORIGINAL)
        box, status, stderr, stdout = self.swap_during_open(stage, ["snapshot", SERVICE] + ADDRESSES)
        self.assertEqual((status, stderr, stdout), (74, UNSAFE_DIRECTORY, b""))
        self.assertEqual(tagged(get_dns(box, SERVICE)), tagged(ORIGINAL))


if __name__ == "__main__":
    unittest.main()
