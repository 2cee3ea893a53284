"""sync-state MARKER: a present, safe marker file is forced to stable
storage and then the state directory with it; an absent one only gets the
directory synced. The tool never creates, changes or repairs a marker."""

import time
import unittest

import faults
from envelopes import run_ok
from sandbox import STATE, TOOL, USAGE, Sandbox

MARKERS = {"active-session": "active-session.state", "dns": "dns.state", "timezone": "timezone.state"}
UNSAFE = b"ovrik-dnsctl: state file ownership or permissions are unsafe\n"
OPEN_FAILED = b"ovrik-dnsctl: could not open durable state: "


def marker_path(word):
    return STATE + "/" + MARKERS[word]


def marker(word, size=64, uid=0, gid=0, mode=0o600):
    def stage(box):
        box.make_proper_tree()
        box.make_file(marker_path(word), b"m" * size, uid=uid, gid=gid, mode=mode)
    return stage


def absent(box):
    box.make_proper_tree()


def symlink_to_good_marker(box):
    box.make_proper_tree()
    box.make_file(STATE + "/saved.state", b"session", mode=0o600)
    box.make_symlink(marker_path("dns"), "saved.state")


def dangling_symlink(box):
    box.make_proper_tree()
    box.make_symlink(marker_path("dns"), "elsewhere.state")


def directory(box):
    box.make_proper_tree()
    box.make_dir(marker_path("dns"), mode=0o600)


def fifo(box):
    box.make_proper_tree()
    box.make_fifo(marker_path("dns"))


def null_device(box):
    box.make_proper_tree()
    box.library_devices = True
    box.make_device(marker_path("dns"), 1, 3)


def syncs_after_marker_open(calls, word):
    """The fsync and close calls on the marker or the state directory that
    follow the open of the marker, as (name, "marker" or "directory")."""
    opening = faults.find_calls(calls, "openat", '"%s"' % MARKERS[word])
    assert len(opening) == 1, opening
    opening = opening[0]
    names = {opening.args.split(",")[0]: "directory"}
    if not opening.failed:
        names[opening.result.split()[0]] = "marker"
    later = calls[calls.index(opening) + 1:]
    return [(call.name, names[call.args.split(",")[0]]) for call in later
            if call.name in ("fsync", "fdatasync", "close") and call.args.split(",")[0] in names]


def locate(stage, word, name, target):
    """The call `name` on the marker or the directory ("marker",
    "directory") after the marker's open, in a normal run staged by `stage`."""
    with Sandbox() as box:
        stage(box)
        result, calls = faults.record(box, ["sync-state", word])
        assert result.status == 0, result
        opening = faults.find_calls(calls, "openat", '"%s"' % MARKERS[word])[0]
        fd = opening.args.split(",")[0] if target == "directory" else opening.result.split()[0]
        later = calls[calls.index(opening) + 1:]
        return [call for call in later if call.name == name and call.args.split(",")[0] == fd][0]


class Usage(unittest.TestCase):
    def test_anything_but_one_marker_word_is_a_usage_error(self):
        cases = [[], ["dns", "timezone"], ["DNS"], ["dns.state"], [""], ["dns "]]
        for words in cases:
            with self.subTest(words), Sandbox() as box:
                marker("dns")(box)
                before = box.fingerprint()
                result = box.tool("sync-state", *words)
                self.assertEqual((result.status, result.stdout, result.stderr), (64, b"", USAGE))
                self.assertEqual(box.fingerprint(), before)


class SafeMarkers(unittest.TestCase):
    def test_a_safe_marker_is_synced_before_the_directory(self):
        cases = [(word, size) for word in MARKERS for size in (1, 8192)]
        for word, size in cases:
            with self.subTest(word=word, size=size), Sandbox() as box:
                marker(word, size)(box)
                before = box.fingerprint()
                result, calls = faults.record(box, ["sync-state", word])
                run_ok(self, result)
                self.assertEqual(syncs_after_marker_open(calls, word)[:3],
                                 [("fsync", "marker"), ("close", "marker"), ("fsync", "directory")])
                self.assertEqual(box.fingerprint(), before)

    def test_an_absent_marker_still_syncs_the_directory_and_is_not_created(self):
        for word in MARKERS:
            with self.subTest(word), Sandbox() as box:
                absent(box)
                result, calls = faults.record(box, ["sync-state", word])
                run_ok(self, result)
                self.assertEqual(syncs_after_marker_open(calls, word)[:1], [("fsync", "directory")])
                self.assertEqual(box.listdir(STATE), ["dnsctl.lock"])

    def test_interrupted_syncs_are_repeated(self):
        for target in ("marker", "directory"):
            with self.subTest(target):
                call = locate(marker("dns"), "dns", "fsync", target)
                with Sandbox() as box:
                    marker("dns")(box)
                    run_ok(self, faults.interrupt(box, ["sync-state", "dns"], "fsync", 5, first=call.ordinal))


class SyncFailures(unittest.TestCase):
    # (label, staging, failing call, error, message)
    CASES = [
        ("marker sync", marker("dns"), ("fsync", "marker"), "EIO",
         b"ovrik-dnsctl: could not sync durable state: Input/output error\n"),
        ("marker close", marker("dns"), ("close", "marker"), "EIO",
         b"ovrik-dnsctl: could not close durable state: Input/output error\n"),
        ("directory sync after a marker", marker("dns"), ("fsync", "directory"), "EIO",
         b"ovrik-dnsctl: could not sync the state directory: Input/output error\n"),
        ("directory sync without a marker", absent, ("fsync", "directory"), "EIO",
         b"ovrik-dnsctl: could not sync the state directory: Input/output error\n"),
    ]

    def test_a_failed_sync_is_reported_with_its_cause(self):
        for label, stage, (name, target), error, message in self.CASES:
            with self.subTest(label):
                call = locate(stage, "dns", name, target)
                with Sandbox() as box:
                    stage(box)
                    before = box.fingerprint()
                    result = faults.fail_nth(box, ["sync-state", "dns"], call.name, call.ordinal, error=error)
                    self.assertEqual((result.status, result.stdout, result.stderr), (74, b"", message))
                    self.assertEqual(box.fingerprint(), before)

    def test_a_failed_close_after_a_failed_sync_keeps_the_sync_cause(self):
        sync = locate(marker("dns"), "dns", "fsync", "marker")
        close = locate(marker("dns"), "dns", "close", "marker")
        with Sandbox() as box:
            marker("dns")(box)
            # LeakSanitizer cannot work under ptrace; the leak check is the
            # untraced runs' job.
            command = ["env", "ASAN_OPTIONS=detect_leaks=0",
                       "strace", "-f", "-qq", "-o", "/dev/null",
                       "-e", "inject=fsync:when=%d:error=EIO" % sync.ordinal,
                       "-e", "inject=close:when=%d:error=EBADF" % close.ordinal,
                       "--", TOOL, "sync-state", "dns"]
            result = box.run(command)
            self.assertEqual((result.status, result.stdout, result.stderr),
                             (74, b"", b"ovrik-dnsctl: could not sync durable state: Input/output error\n"))


class UnsafeMarkers(unittest.TestCase):
    # (label, staging, status, message). Whatever stands under the marker's
    # name is neither synced nor changed, and the directory is not synced.
    CASES = [
        ("empty", marker("dns", size=0), 78, UNSAFE),
        ("8193 bytes", marker("dns", size=8193), 78, UNSAFE),
        ("mode 0644", marker("dns", mode=0o644), 78, UNSAFE),
        ("mode 0400", marker("dns", mode=0o400), 78, UNSAFE),
        ("group 80", marker("dns", gid=80), 78, UNSAFE),
        ("owned by user 1000", marker("dns", uid=1000), 78, UNSAFE),
        ("a FIFO", fifo, 78, UNSAFE),
        ("a character device", null_device, 78, UNSAFE),
        ("a symbolic link to a good marker", symlink_to_good_marker, 74,
         OPEN_FAILED + b"Too many levels of symbolic links\n"),
        ("a dangling symbolic link", dangling_symlink, 74, OPEN_FAILED + b"Too many levels of symbolic links\n"),
        ("a directory", directory, 74, OPEN_FAILED + b"Is a directory\n"),
    ]

    def test_an_unsafe_marker_is_refused_and_left_alone(self):
        for label, stage, status, message in self.CASES:
            with self.subTest(label), Sandbox() as box:
                stage(box)
                before = box.fingerprint()
                started = time.monotonic()
                result = box.tool("sync-state", "dns", timeout=20)
                self.assertLess(time.monotonic() - started, 2)
                self.assertEqual((result.status, result.stdout, result.stderr), (status, b"", message))
                self.assertEqual(box.fingerprint(), before)

    def test_an_unsafe_marker_syncs_nothing(self):
        for label, stage, _, _ in self.CASES:
            with self.subTest(label), Sandbox() as box:
                stage(box)
                _, calls = faults.record(box, ["sync-state", "dns"], timeout=20)
                self.assertNotIn("fsync", [name for name, _ in syncs_after_marker_open(calls, "dns")])


if __name__ == "__main__":
    unittest.main()
