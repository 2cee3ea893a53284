"""ovrik-dnsctl-status: tells which state the transaction is in, from the
backup and the store as the tool itself reads them, and changes nothing on
disk or in the store while doing so; never waits long for the lock."""

import base64
import datetime
import fcntl
import json
import os
import math
import plistlib
import socket
import threading
import time
import unittest

import faults
from sandbox import (APP_SUPPORT, AS_USER, BACKUP, BUILD_DIR, LOCK, PRODUCT, STATE, STORE_DIR, Date, Sandbox,
                     bplist, dns_key, put_store_bytes, set_dns, write_backup)

STATUS = os.path.join(BUILD_DIR, "ovrik-dnsctl-status")

SERVICE = "0F2E6D2A-5C3B-4E6A-9D2B-7A1C3E5F7B9D"
ADDRESSES = ("1.1.1.1", "8.8.8.8")
TARGET = {"SearchOrder": 5000, "ServerAddresses": list(ADDRESSES)}
ORIGINAL = {"ServerAddresses": ["192.168.1.1"], "SearchDomains": ["home.arpa"]}
# Another program's configuration, with every kind of value a property list
# may hold, and text that must not reach a terminal raw.
FOREIGN = {"ServerAddresses": ["10.0.0.53"], "Note": 'quote " backslash \\ line\nbell \x07 caf\u00e9',
           "Weight": -3, "Ratio": 0.25, "Enabled": True, "Disabled": False, "Blob": b"\x00\xffab",
           "Nested": [{"Depth": [1, 2]}, []]}

BACKUP_NAME = "dns-original.plist"
BUSY = b"ovrik-dnsctl-status: busy: a DNS transaction holds the lock; try again\n"
USAGE = b"usage: ovrik-dnsctl-status [--json]\n"


def as_json(value):
    """What a property-list value should look like once converted."""
    if isinstance(value, dict):
        return {key: as_json(item) for key, item in value.items()}
    if isinstance(value, list):
        return [as_json(item) for item in value]
    if isinstance(value, bytes):
        return base64.b64encode(value).decode()
    return value


def tool(box, *args):
    result = box.tool(*args, timeout=30)
    assert result.status == 0, (args, result)


def snapshot(box):
    tool(box, "snapshot", SERVICE, *ADDRESSES)


def apply(box):
    tool(box, "apply", SERVICE, *ADDRESSES)


def everything(box):
    """All that a run could change: the state tree and the store, with
    contents, owners, modes and times."""
    return box.fingerprint("Library"), box.fingerprint("run")


def hold_lock(box, operation=fcntl.LOCK_EX):
    fd = os.open(box.path(LOCK), os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC)
    fcntl.flock(fd, operation)
    return fd


def report(state, original=None, current=None, problem=None, has_backup=True):
    """The JSON report expected for a state; `original` and `current` None
    mean the service had (has) no DNS dictionary."""
    names = {"A": "no backup", "B": "original in force", "C": "target in force",
             "D": "foreign configuration", "E": "unsafe or malformed backup"}
    return {"state": state, "state_name": names[state],
            "service_id": SERVICE if has_backup else None,
            "original_exists": (original is not None) if has_backup else None,
            "original": as_json(original) if has_backup else None,
            "target": TARGET if has_backup else None,
            "current_exists": (current is not None) if has_backup else None,
            "current": as_json(current) if has_backup else None,
            "backup_problem": problem}


def no_tree(box):
    pass


def tree_without_lock_file(box):
    box.make_dir(PRODUCT, mode=0o755)
    box.make_dir(STATE, mode=0o700)


def finished_transaction(box):
    set_dns(box, SERVICE, ORIGINAL)
    snapshot(box)
    apply(box)
    tool(box, "restore")
    tool(box, "discard-backup")


def after_snapshot(box):
    set_dns(box, SERVICE, ORIGINAL)
    snapshot(box)


def after_snapshot_of_nothing(box):
    snapshot(box)


def original_equal_to_target(box):
    set_dns(box, SERVICE, TARGET)
    snapshot(box)


def after_apply(box):
    after_snapshot(box)
    apply(box)


def after_apply_over_nothing(box):
    snapshot(box)
    apply(box)


def foreign_after_apply(box):
    after_apply(box)
    set_dns(box, SERVICE, FOREIGN)


def original_removed(box):
    after_snapshot(box)
    set_dns(box, SERVICE, None)


def garbage_backup(box):
    write_backup(box, b"not a property list")


def empty_backup(box):
    write_backup(box, b"")


def world_readable_backup(box):
    after_snapshot(box)
    os.chmod(box.path(BACKUP), 0o644)


def linked_backup(box):
    after_snapshot(box)
    os.rename(box.path(BACKUP), box.path(STATE + "/elsewhere.plist"))
    box.make_symlink(BACKUP, "elsewhere.plist")


def socket_backup(box):
    # A socket cannot even be opened: the second look must still see that
    # it is no file of the tool's, not a failure that may pass.
    box.make_proper_tree()
    listener = socket.socket(socket.AF_UNIX)
    listener.bind(box.path(BACKUP))
    listener.close()
    box.own(BACKUP, 0, 0, 0o600)


STATES = [
    ("no tree yet", no_tree, report("A", has_backup=False)),
    ("tree without lock file", tree_without_lock_file, report("A", has_backup=False)),
    ("transaction finished", finished_transaction, report("A", has_backup=False)),
    ("after snapshot", after_snapshot, report("B", ORIGINAL, ORIGINAL)),
    ("after snapshot, no original", after_snapshot_of_nothing, report("B")),
    # The tool treats an original that is the target as in force.
    ("original is the target", original_equal_to_target, report("B", TARGET, TARGET)),
    ("after apply", after_apply, report("C", ORIGINAL, TARGET)),
    ("after apply, no original", after_apply_over_nothing, report("C", None, TARGET)),
    ("foreign dictionary", foreign_after_apply, report("D", ORIGINAL, FOREIGN)),
    ("original removed", original_removed, report("D", ORIGINAL, None)),
    ("backup not a property list", garbage_backup, report("E", problem="malformed", has_backup=False)),
    ("backup empty", empty_backup, report("E", problem="malformed", has_backup=False)),
    ("backup mode 0644", world_readable_backup, report("E", problem="unsafe", has_backup=False)),
    ("backup a symbolic link", linked_backup, report("E", problem="unsafe", has_backup=False)),
    ("backup a socket", socket_backup, report("E", problem="unsafe", has_backup=False)),
]


class States(unittest.TestCase):
    def test_each_state_is_told_and_nothing_changes(self):
        for name, stage, expected in STATES:
            with self.subTest(name), Sandbox() as box:
                stage(box)
                before = everything(box)
                as_program = box.run([STATUS, "--json"])
                for_people = box.run([STATUS])
                self.assertEqual(everything(box), before)

                self.assertEqual((as_program.status, as_program.stderr), (0, b""), as_program)
                self.assertTrue(as_program.stdout.endswith(b"}\n"))
                self.assertEqual(json.loads(as_program.stdout), expected)

                self.assertEqual((for_people.status, for_people.stderr), (0, b""), for_people)
                first_line = "state: %s, %s\n" % (expected["state"], expected["state_name"])
                self.assertTrue(for_people.stdout.decode().startswith(first_line), for_people.stdout)

    def test_people_see_every_value_on_one_line_without_control_characters(self):
        with Sandbox() as box:
            foreign_after_apply(box)
            lines = box.run([STATUS]).stdout.decode().splitlines()
            fields = dict(line.split(": ", 1) for line in lines)
            self.assertEqual(fields["service"], SERVICE)
            self.assertEqual(json.loads(fields["original"]), ORIGINAL)
            self.assertEqual(json.loads(fields["target"]), TARGET)
            self.assertEqual(json.loads(fields["current"]), as_json(FOREIGN))
            self.assertFalse(any(ord(c) < 0x20 for c in "".join(lines)))

    def test_the_manual_pages_example_is_what_it_prints(self):
        # The page shows state C from the start; support reads its "next
        # step" line there, so page and program must not drift apart.
        source = os.environ.get("OVRIK_SOURCE_DIR") or os.path.join(os.path.dirname(__file__), "..", "..")
        with open(os.path.join(source, "docs", "ovrik-dnsctl-status.8"), encoding="utf-8") as page:
            example = page.read().split("# ovrik-dnsctl-status\n", 1)[1].split(".Ed\n", 1)[0]
        shown = dict(line.split(": ", 1) for line in example.splitlines())
        with Sandbox() as box:
            set_dns(box, shown["service"], json.loads(shown["original"]))
            addresses = json.loads(shown["target"])["ServerAddresses"]
            tool(box, "snapshot", shown["service"], *addresses)
            tool(box, "apply", shown["service"], *addresses)
            self.assertEqual(box.run([STATUS]).stdout.decode(), example)

    def test_a_value_too_large_to_show_is_replaced_not_expanded(self):
        # Shared objects keep the file tiny while its tree has 2^60 leaves:
        # a reader that expanded it would never finish.
        node = ["leaf"]
        for _ in range(60):
            node = [node, node]
        original = {"ServerAddresses": ["192.168.1.1"], "Deep": node}
        envelope = {"FormatVersion": 1, "ServiceID": SERVICE, "OriginalExists": True,
                    "OriginalDNS": original, "TargetDNS": TARGET}
        with Sandbox() as box:
            write_backup(box, plistlib.dumps(envelope, fmt=plistlib.FMT_BINARY))
            self.assertLess(os.path.getsize(box.path(BACKUP)), 4096)
            result = box.run([STATUS, "--json"], timeout=30)
            self.assertEqual(result.status, 0, result)
            shown = json.loads(result.stdout)
            self.assertEqual((shown["state"], shown["original"]), ("D", "(value too large to show)"))


def unique_keys(pairs):
    """json.loads hook that refuses an object with a key twice."""
    keys = [key for key, _ in pairs]
    assert len(keys) == len(set(keys)), keys
    return dict(pairs)


def strict_json(data):
    """The document in DATA, which must be valid UTF-8 and valid JSON with
    no key repeated within an object."""
    return json.loads(data.decode("utf-8"), object_pairs_hook=unique_keys)


def at(*when):
    """Seconds from the store's epoch, 2001-01-01 UTC, to a UTC time."""
    epoch = datetime.datetime(2001, 1, 1, tzinfo=datetime.timezone.utc)
    return (datetime.datetime(*when, tzinfo=datetime.timezone.utc) - epoch).total_seconds()


def nested(depth):
    value = []
    for _ in range(depth):
        value = [value]
    return value


YEAR_1 = at(1, 1, 1)
YEAR_10000 = at(9999, 12, 31, 23, 59, 59) + 1
UNSHOWN_DATE = "(date not within the years 1 to 9999)"
TOO_LARGE = "(value too large to show)"

CONTROL = "".join(chr(c) for c in list(range(0x20)) + list(range(0x7f, 0xa0)))

# (name, value as stored, as the JSON report shows it, as people see it
# when that differs). Every value travels through the store and the backup.
HOSTILE = [
    ("U+0000 in values and keys", {"a\x00b": "x\x00y", "a\x00c": ["\x00"], "\x00": 1},
     {"a\x00b": "x\x00y", "a\x00c": ["\x00"], "\x00": 1}, None),
    ("control characters, quotes and backslashes", {"k" + CONTROL: CONTROL + '"\\\u2028\u2029'},
     {"k" + CONTROL: CONTROL + '"\\\u2028\u2029'}, None),
    ("characters beyond the BMP", {"\U0001f600": "caf\u00e9 \U00010348"},
     {"\U0001f600": "caf\u00e9 \U00010348"}, None),
    ("nested 100 deep", nested(100), TOO_LARGE, None),
    ("year 1", [Date(YEAR_1)], ["0001-01-01T00:00:00Z"], None),
    ("year 999", [Date(at(999, 3, 4, 5, 6, 7))], ["0999-03-04T05:06:07Z"], None),
    ("last second of year 9999", [Date(YEAR_10000 - 0.5)], ["9999-12-31T23:59:59Z"], None),
    ("just before 2001", [Date(-0.25)], ["2000-12-31T23:59:59Z"], None),
    ("a leap day", [Date(at(2024, 2, 29, 12))], ["2024-02-29T12:00:00Z"], None),
    ("year 0", [Date(YEAR_1 - 1)], [None], [UNSHOWN_DATE]),
    ("year 10000", [Date(YEAR_10000)], [None], [UNSHOWN_DATE]),
    ("year 318888", [Date(1e13)], [None], [UNSHOWN_DATE]),
    ("1e300 and -1e300", [Date(1e300), Date(-1e300)], [None, None], [UNSHOWN_DATE] * 2),
    ("NaN and the infinities", [Date(math.nan), Date(math.inf), Date(-math.inf)], [None] * 3,
     [UNSHOWN_DATE] * 3),
]


class HostileValues(unittest.TestCase):
    """Whatever another program stored, the report is valid JSON showing
    every value whole, and the text for people holds no control character."""

    def test_every_value_gives_valid_json_and_safe_text(self):
        for name, value, shown, for_people in HOSTILE:
            for_people = shown if for_people is None else for_people
            with self.subTest(name), Sandbox() as box:
                original = {"ServerAddresses": ["192.168.1.1"], "Value": value}
                write_backup(box, bplist({"FormatVersion": 1, "ServiceID": SERVICE, "OriginalExists": True,
                                          "OriginalDNS": original, "TargetDNS": TARGET}))
                put_store_bytes(box, SERVICE, bplist({"Value": value}))
                as_program = box.run([STATUS, "--json"], timeout=30)
                self.assertEqual((as_program.status, as_program.stderr), (0, b""), as_program)
                shown_report = strict_json(as_program.stdout)
                # A value too large to show is replaced whole.
                whole = (lambda other, value: TOO_LARGE if value == TOO_LARGE else dict(other, Value=value))
                self.assertEqual(shown_report["original"], whole({"ServerAddresses": ["192.168.1.1"]}, shown))
                self.assertEqual(shown_report["current"], whole({}, shown))

                for_people_run = box.run([STATUS], timeout=30)
                self.assertEqual((for_people_run.status, for_people_run.stderr), (0, b""), for_people_run)
                text = for_people_run.stdout.decode("utf-8")
                self.assertFalse([c for c in text if c in CONTROL and c != "\n"], text)
                # One line a field, even for readers that also break lines
                # at U+2028 and its kind.
                lines = text.splitlines()
                self.assertEqual(lines, text.split("\n")[:-1])
                fields = dict(line.split(": ", 1) for line in lines)
                self.assertEqual(json.loads(fields["current"], object_pairs_hook=unique_keys), whole({}, for_people))

    def test_shared_structures_in_the_store_are_not_expanded(self):
        node = ["leaf"]
        for _ in range(60):
            node = [node, node]
        with Sandbox() as box:
            after_apply(box)
            put_store_bytes(box, SERVICE, plistlib.dumps({"Deep": node}, fmt=plistlib.FMT_BINARY))
            result = box.run([STATUS, "--json"], timeout=30)
            self.assertEqual(result.status, 0, result)
            self.assertEqual(strict_json(result.stdout)["current"], TOO_LARGE)


class PassingFailures(unittest.TestCase):
    """A valid backup that cannot be read at the moment is not damaged: the
    run ends with 74 and the cause, reports no state and advises nothing."""

    def test_a_failure_to_read_a_valid_backup_is_not_taken_for_damage(self):
        def fail_call(syscall, error, pick):
            def run(box):
                _, calls = faults.record(box, ["--json"], program=STATUS)
                opened = next(call for call in calls if call.name == "openat" and BACKUP_NAME in call.args)
                target = pick(calls, opened)
                return faults.fail_nth(box, ["--json"], syscall, target.ordinal, error=error, program=STATUS)
            return run

        def on_backup(name):
            def pick(calls, opened):
                return next(call for call in calls[calls.index(opened):]
                            if call.name == name and call.args.split(",")[0] == opened.result.split()[0])
            return pick

        def few_descriptors(box):
            # The state directory and the lock take the last two allowed.
            return box.run([STATUS, "--json"], wrapper=("prlimit", "--nofile=5:5"))

        cases = [
            ("descriptors exhausted", few_descriptors, "Too many open files"),
            ("open fails with EIO", fail_call("openat", "EIO", lambda calls, opened: opened),
             "Input/output error"),
            ("open interrupted", fail_call("openat", "EINTR", lambda calls, opened: opened),
             "Interrupted system call"),
            ("open out of memory", fail_call("openat", "ENOMEM", lambda calls, opened: opened),
             "Cannot allocate memory"),
            ("system table full", fail_call("openat", "ENFILE", lambda calls, opened: opened),
             "Too many open files in system"),
            ("fstat fails", fail_call("newfstatat", "EIO", on_backup("newfstatat")), "Input/output error"),
            ("read fails", fail_call("read", "EIO", on_backup("read")), "Input/output error"),
        ]
        for name, run, cause in cases:
            with self.subTest(name), Sandbox() as box:
                after_apply(box)
                before = everything(box)
                result = run(box)
                self.assertEqual((result.status, result.stdout, result.stderr),
                                 (74, b"", b"ovrik-dnsctl-status: could not read the DNS backup: %s\n"
                                  % cause.encode()))
                self.assertEqual(everything(box), before)
                # Once the failure has passed, the same backup reads as it is.
                self.assertEqual(strict_json(box.run([STATUS, "--json"]).stdout)["state"], "C")


class Refusals(unittest.TestCase):
    """Whatever stops the inspection, nothing changes and no report is made."""

    def run_refused(self, box, argv, status, stderr, wrapper=()):
        before = everything(box)
        result = box.run(argv, wrapper=wrapper)
        self.assertEqual((result.status, result.stdout, result.stderr), (status, b"", stderr))
        self.assertEqual(everything(box), before)

    def test_callers_and_command_lines(self):
        cases = [
            ("not root", [STATUS], AS_USER, 77, b"ovrik-dnsctl-status: this program is reserved for root\n"),
            ("unknown option", [STATUS, "--xml"], (), 64, USAGE),
            ("two arguments", [STATUS, "--json", "--json"], (), 64, USAGE),
        ]
        for name, argv, wrapper, status, stderr in cases:
            with self.subTest(name), Sandbox() as box:
                after_snapshot(box)
                self.run_refused(box, argv, status, stderr, wrapper)

    def test_an_unsafe_tree_or_lock_file_is_not_read(self):
        unsafe_tree = b"ovrik-dnsctl-status: persistent state directory is unsafe\n"
        unsafe_lock = b"ovrik-dnsctl-status: the DNS transaction lock file is unsafe\n"

        def product_link(box):
            os.rename(box.path(PRODUCT), box.path(APP_SUPPORT + "/real"))
            box.make_symlink(PRODUCT, "real")

        cases = [
            ("state directory 0755", lambda box: os.chmod(box.path(STATE), 0o755), unsafe_tree),
            ("product directory owned by 501", lambda box: os.chown(box.path(PRODUCT), 501, 0), unsafe_tree),
            ("parent group-writable", lambda box: os.chmod(box.path(APP_SUPPORT), 0o775), unsafe_tree),
            ("product directory a link", product_link, unsafe_tree),
            ("lock file 0644", lambda box: os.chmod(box.path(LOCK), 0o644), unsafe_lock),
        ]
        for name, spoil, stderr in cases:
            with self.subTest(name), Sandbox() as box:
                after_snapshot(box)
                spoil(box)
                self.run_refused(box, [STATUS], 78, stderr)

    def test_missing_system_parent(self):
        with Sandbox(with_app_support=False) as box:
            self.run_refused(box, [STATUS], 74, b"ovrik-dnsctl-status: persistent state directory is "
                                                b"unavailable: No such file or directory\n")

    def test_an_unreadable_store_is_not_taken_for_a_state(self):
        # A store directory others may write is refused by every reader, so
        # the service's entry cannot be known.
        with Sandbox() as box:
            after_apply(box)
            os.chmod(box.path(STORE_DIR), 0o777)
            self.run_refused(box, [STATUS, "--json"], 69, b"ovrik-dnsctl-status: could not read macOS DNS state\n")


class Lock(unittest.TestCase):
    def test_a_transaction_holding_the_lock_makes_it_report_busy_not_wait(self):
        with Sandbox() as box:
            after_snapshot(box)
            holder = hold_lock(box)
            try:
                started = time.monotonic()
                result = box.run([STATUS], timeout=30)
                elapsed = time.monotonic() - started
            finally:
                os.close(holder)
            self.assertEqual((result.status, result.stdout, result.stderr), (75, b"", BUSY))
            # It tried for a while before giving up, and did give up.
            self.assertGreater(elapsed, 1.5)
            self.assertLess(elapsed, 10)

    def test_a_lock_released_during_the_wait_lets_it_report(self):
        with Sandbox() as box:
            after_apply(box)
            holder = hold_lock(box)
            release = threading.Timer(0.5, os.close, (holder,))
            release.start()
            try:
                result = box.run([STATUS, "--json"], timeout=30)
            finally:
                release.join()
            self.assertEqual(result.status, 0, result)
            self.assertEqual(json.loads(result.stdout)["state"], "C")

    def test_other_readers_do_not_stop_it(self):
        with Sandbox() as box:
            after_apply(box)
            reader = hold_lock(box, fcntl.LOCK_SH)
            try:
                result = box.run([STATUS, "--json"], timeout=30)
            finally:
                os.close(reader)
            self.assertEqual(result.status, 0, result)

    def test_it_reads_under_the_lock_and_writes_nothing_but_its_report(self):
        # The order of its system calls shows what the tree alone cannot: a
        # sync leaves no trace there, and a lock let go before the reading
        # would let a transaction change the backup half way through.
        with Sandbox() as box:
            after_apply(box)
            result, calls = faults.record(box, ["--json"], program=STATUS)
            self.assertEqual(result.status, 0, result)
            names = [call.name for call in calls]
            for forbidden in ("fsync", "fdatasync", "sync", "syncfs", "mkdir", "mkdirat", "unlink", "unlinkat",
                              "rename", "renameat", "renameat2", "chmod", "fchmod", "fchmodat", "chown",
                              "fchown", "fchownat", "truncate", "ftruncate"):
                self.assertNotIn(forbidden, names)
            self.assertFalse([call for call in calls if call.name in ("open", "openat")
                              and ("O_CREAT" in call.args or "O_WRONLY" in call.args or "O_RDWR" in call.args)])
            self.assertEqual({call.args.split(",")[0] for call in calls if call.name == "write"}, {"1"})

            def first(predicate):
                return next(i for i, call in enumerate(calls) if predicate(call))
            locked = first(lambda call: call.name == "flock" and "LOCK_SH" in call.args and call.result == "0")
            backup_read = first(lambda call: call.name == "openat" and "dns-original.plist" in call.args)
            store_read = first(lambda call: call.name == "openat" and "ovrik-dynamic-store" in call.args)
            lock_fd = calls[locked].args.split(",")[0]
            unlocked = first(lambda call: call.name == "close" and call.args == lock_fd and
                             calls.index(call) > locked)
            self.assertLess(locked, backup_read)
            self.assertLess(backup_read, store_read)
            self.assertLess(store_read, unlocked)

if __name__ == "__main__":
    unittest.main()
