"""Hostile objects where the tool's own files and directories belong.

One table: every object the tool trusts (the backup, the lock file, the
three state markers, the product and the state directory) in every hostile
form that applies to it, each met by the commands that look at that object.
A row holds when every one of its runs

  - ends within BOUND seconds (a FIFO or a device must never stall a run),
  - gives the status and the one message line that the tool's tables give,
  - leaves everything as it was: the object, whatever a link points to, the
    rest of the tree and the store (type, owner, mode, content, times),

and, for a device, when the tool never reads, writes or controls it.

A hard link is the one form the tool does not look for: the root-private
test ignores the link count. Such a row holds when the tool treats the
object exactly as it treats a singly linked one, and the other name's file
keeps its content, owner, mode and modification time.
"""

import os
import re
import subprocess
import sys
import time
import unittest

import faults
import sandbox as sb
from envelopes import ADDRESSES, ORIGINAL, SERVICE, UNUSABLE, envelope
from sandbox import BACKUP, LOCK, PRODUCT, STATE, Sandbox

BOUND = 2.0

EPERM = b"Operation not permitted"
ELOOP = b"Too many levels of symbolic links"
EISDIR = b"Is a directory"

DNS_ARGS = [SERVICE] + list(ADDRESSES)
SNAPSHOT = ["snapshot"] + DNS_ARGS
APPLY = ["apply"] + DNS_ARGS
TARGET_MATCHES = ["target-matches"] + DNS_ARGS
RESTORE = ["restore"]
DISCARD = ["discard-backup"]
QUARANTINE = ["quarantine-backup"]
EVERY_COMMAND = [SNAPSHOT, APPLY, TARGET_MATCHES, RESTORE, DISCARD, QUARANTINE, ["sync-state", "dns"]]

# Outside the tool's tree: a look-alike of a system file, and a directory
# holding proper copies of the tool's objects, for links to point at.
DECOY = "Library/decoy"
DECOY_FILE = DECOY + "/passwd"
ELSEWHERE = "Library/elsewhere"


def line(text):
    return b"ovrik-dnsctl: " + text + b"\n"


def tree_refused(_form, _command):
    return 74, line(b"persistent state directory is unsafe or unavailable: " + EPERM)


def lock_refused(form, _command):
    cause = {"link": ELOOP, "dir": EISDIR}.get(form, EPERM)
    return 74, line(b"could not acquire the DNS transaction lock: " + cause)


def marker_refused(form, _command):
    # A link or a directory cannot even be opened for reading and writing;
    # everything else opens and fails the check.
    if form in ("link", "dir"):
        return 74, line(b"could not open durable state: " + (ELOOP if form == "link" else EISDIR))
    return 78, line(b"state file ownership or permissions are unsafe")


def backup_refused(_form, command):
    if command == QUARANTINE:
        return 78, line(b"unsafe DNS backup cannot be quarantined")
    return 78, UNUSABLE


class Obj:
    """One object the tool trusts. `surroundings` stages what must exist
    around it; `proper` makes a proper one at a given path."""

    def __init__(self, label, path, kind, mode, commands, refused, surroundings, content=b""):
        self.label = label
        self.path = path
        self.kind = kind
        self.mode = mode
        self.commands = commands
        self.refused = refused
        self.surroundings = surroundings
        self.content = content

    def proper(self, box, path):
        if self.kind == "file":
            box.make_file(path, self.content, mode=self.mode)
            return
        box.make_dir(path, mode=self.mode)
        # A directory that a link leads to must be complete below, so that
        # only the link itself can be the reason for a refusal.
        if self.path == PRODUCT:
            box.make_dir(path + "/state", mode=0o700)
            box.make_file(path + "/state/dnsctl.lock")
        elif self.path == STATE:
            box.make_file(path + "/dnsctl.lock")


def with_app_support(_box):
    pass


def with_product(box):
    box.make_dir(PRODUCT, mode=0o755)


def with_state(box):
    with_product(box)
    box.make_dir(STATE, mode=0o700)


def with_tree(box):
    with_state(box)
    box.make_file(LOCK)


def with_tree_and_store(box):
    with_tree(box)
    sb.set_dns(box, SERVICE, ORIGINAL)


def marker(word):
    return Obj("marker " + word, STATE + "/%s.state" % word, "file", 0o600, [["sync-state", word]],
               marker_refused, with_tree, b"session=4711 dns=applied\n")


OBJECTS = [
    Obj("backup", BACKUP, "file", 0o600, [SNAPSHOT, APPLY, RESTORE, DISCARD, QUARANTINE],
        backup_refused, with_tree_and_store, sb.binary(envelope())),
    Obj("lock file", LOCK, "file", 0o600, EVERY_COMMAND, lock_refused, with_state),
    marker("active-session"),
    marker("dns"),
    marker("timezone"),
    Obj("product directory", PRODUCT, "dir", 0o755, EVERY_COMMAND, tree_refused, with_app_support),
    Obj("state directory", STATE, "dir", 0o700, EVERY_COMMAND, tree_refused, with_product),
]


def link_to_proper(box, obj):
    obj.proper(box, ELSEWHERE + "/proper")
    box.make_symlink(obj.path, "/" + ELSEWHERE + "/proper")


def link_to_decoy(box, obj):
    box.make_symlink(obj.path, "/" + (DECOY_FILE if obj.kind == "file" else DECOY))


def hard_link(box, obj):
    obj.proper(box, obj.path)
    os.link(box.path(obj.path), box.path(ELSEWHERE + "/second-name"))


def wrong_ids(uid, gid):
    return lambda box, obj: (obj.proper(box, obj.path), box.own(obj.path, uid, gid, obj.mode))


def wrong_mode(mode):
    return lambda box, obj: (obj.proper(box, obj.path), box.own(obj.path, 0, 0, mode))


# (label, applies to, kind of refusal, staging). A mode is hostile only
# when it is not the object's own; the special bits are not examined, so
# none of them is listed.
FORMS = [
    ("symlink to a proper one elsewhere", ("file", "dir"), "link", link_to_proper),
    ("symlink to a decoy outside the tree", ("file", "dir"), "link", link_to_decoy),
    ("hard link, second name elsewhere", ("file",), "hardlink", hard_link),
    ("FIFO", ("file", "dir"), "fifo", lambda box, obj: box.make_fifo(obj.path, mode=obj.mode)),
    ("character device 1,3", ("file", "dir"), "device",
     lambda box, obj: box.make_device(obj.path, 1, 3, mode=obj.mode)),
    ("directory", ("file",), "dir", lambda box, obj: box.make_dir(obj.path, mode=obj.mode)),
    ("regular file", ("dir",), "file", lambda box, obj: box.make_file(obj.path, mode=obj.mode)),
    ("owner 1000", ("file", "dir"), "owner", wrong_ids(1000, 0)),
    ("group 80", ("file", "dir"), "group", wrong_ids(0, 80)),
] + [("mode %04o" % mode, ("file",), "mode", wrong_mode(mode)) for mode in (0o644, 0o640, 0o400, 0o700)] \
  + [("mode %04o" % mode, ("dir",), "mode", wrong_mode(mode)) for mode in (0o750, 0o777, 0o711, 0o755, 0o700)]


def rows():
    for obj in OBJECTS:
        for label, kinds, form, stage in FORMS:
            if obj.kind in kinds and not (form == "mode" and label == "mode %04o" % obj.mode):
                yield obj, label, form, stage


_QUARANTINED = re.compile(rb"dns-original\.quarantine\.[0-9]+\.[0-9]{9}\.[0-9a-f]{8}\.plist")


def normalised(text):
    """Output with the random part of a quarantine name masked."""
    return _QUARANTINED.sub(b"dns-original.quarantine.<name>.plist", text)


def everything(box):
    """All a run could change: the Library tree and the store."""
    return box.fingerprint("Library"), box.fingerprint("run")


def view(box):
    """What two sandboxes staged alike must agree on after the same run:
    every entry's type, owner, mode and content (or link target), with
    quarantine names masked and the second name of a hard link left out."""
    result = {}
    for relative in ("Library", "run"):
        for path, record in box.fingerprint(relative).items():
            if not path.endswith("/second-name"):
                kind, uid, gid, mode, _size, _mtime, _ctime, extra = record
                result[normalised(path.encode())] = (kind, uid, gid, mode, extra)
    return result


def kept_file(record):
    """What must survive of a file when another name of it is removed or
    renamed: all but the change time, which a new link count moves."""
    kind, uid, gid, mode, size, mtime, _ctime, digest = record
    return kind, uid, gid, mode, size, mtime, digest


def device_misuse(calls, name):
    """What the tool did to a device standing under `name`, other than
    open it without blocking, look at it, lock or unlock it and close it."""
    problems = []
    watched = {}
    for call in calls:
        if call.name in ("openat", "open") and '"%s"' % name in call.args:
            if not call.failed:
                if "O_NONBLOCK" not in call.args:
                    problems.append("opened without O_NONBLOCK: %r" % call)
                watched[call.result.split()[0]] = call
            continue
        fd = call.args.split(",")[0].strip()
        if fd in watched:
            if call.name == "close":
                del watched[fd]
            elif call.name not in ("fstat", "newfstatat", "statx", "flock"):
                problems.append("%r on the device" % call)
    return problems


def stage_row(box, obj, stage):
    for relative in (DECOY, ELSEWHERE):
        box.make_dir(relative, mode=0o755)
    box.make_file(DECOY_FILE, b"root:x:0:0:root:/root:/bin/sh\n", mode=0o644)
    obj.surroundings(box)
    stage(box, obj)


class HostileFiles(unittest.TestCase):
    def timed_run(self, box, command):
        """The run's Result and its duration; a run that outlives the bound
        several times over is stopped and fails the row."""
        started = time.monotonic()
        try:
            result = box.tool(*command, timeout=BOUND * 5)
        except subprocess.TimeoutExpired:
            self.fail("%s did not end within %.0f s" % (command, BOUND * 5))
        return result, time.monotonic() - started

    def check_refused(self, obj, form, stage, command):
        with Sandbox() as box:
            box.library_devices = form == "device"
            stage_row(box, obj, stage)
            before = everything(box)
            result, seconds = self.timed_run(box, command)
            self.assertLessEqual(seconds, BOUND, "run took %.2f s" % seconds)
            status, message = obj.refused(form, command)
            self.assertEqual((result.status, result.stderr, result.stdout), (status, message, b""))
            self.assertEqual(everything(box), before)
            if form == "device":
                _, calls = faults.record(box, command)
                self.assertEqual(device_misuse(calls, obj.path.rsplit("/", 1)[1]), [])
                self.assertEqual(everything(box), before)
        return seconds

    def check_hard_link(self, obj, stage, command):
        """Compares a run on a hard-linked object with one on a singly linked
        one, each in a fresh sandbox; the second name's file stays as it was."""
        second = ELSEWHERE + "/second-name"
        outcomes = []
        for staging in (lambda box, o: o.proper(box, o.path), stage):
            with Sandbox() as box:
                stage_row(box, obj, staging)
                kept = box.fingerprint(second).get(second)
                result, seconds = self.timed_run(box, command)
                self.assertLessEqual(seconds, BOUND, "run took %.2f s" % seconds)
                outcomes.append((result.status, normalised(result.stdout), result.stderr, view(box)))
                if kept is not None:
                    self.assertEqual(kept_file(box.fingerprint(second)[second]), kept_file(kept))
        self.assertEqual(outcomes[1], outcomes[0], "a second link changed what the tool did")
        return seconds

    def test_every_hostile_object_is_refused_in_time_and_left_alone(self):
        held = total = runs = 0
        slowest = 0.0
        for obj, label, form, stage in rows():
            total += 1
            row_held = True
            for command in obj.commands:
                run_held = False
                # A failure inside subTest is recorded and swallowed, so the
                # flag stays down for that run.
                with self.subTest(obj.label, form=label, command=command[0]):
                    if form == "hardlink":
                        seconds = self.check_hard_link(obj, stage, command)
                    else:
                        seconds = self.check_refused(obj, form, stage, command)
                    slowest = max(slowest, seconds)
                    runs += 1
                    run_held = True
                row_held = row_held and run_held
            held += row_held
        print("hostile files: %d rows, %d held (%d runs, slowest %.2f s, bound %.1f s)"
              % (total, held, runs, slowest, BOUND), file=sys.stderr)
        self.assertEqual(held, total)


if __name__ == "__main__":
    unittest.main()
