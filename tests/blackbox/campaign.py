"""Common ground of the reliability runs (crashes, power cuts, failing and
interrupted system calls).

Each writing command is taken in the state where it really runs: snapshot
with no backup, apply and discard-backup right after a snapshot, restore
after an apply, quarantine-backup over a backup, sync-state over a marker.
A state is staged once, with the tool's own runs, and copied into a fresh
sandbox for every run, so that a recorded trace and the runs that tamper
with it start from the same bytes and make the same calls.

What a run leaves behind is compared as an Outcome: the backup's bytes, the
store's value, the marker, the quarantined files, the temporary files. The
names of temporary and quarantined files are random, so only their number
and content count.
"""

import codecs
import collections
import errno
import os
import plistlib
import re
import stat

import faults
import sandbox as sb
from sandbox import BACKUP, STATE, STORE_DIR, Sandbox

SERVICE = "0F6A3C1E-2B4D-4E8F-9A7C-5D1B3E2F4A6C"
ADDRESSES = ("1.1.1.1", "9.9.9.9")
TARGET = {"ServerAddresses": list(ADDRESSES), "SearchOrder": 5000}
# A home router's settings: what must come back after every crash.
ORIGINAL = {"ServerAddresses": ["192.168.1.1"], "SearchDomains": ["home.arpa"], "DomainName": "home.arpa"}
MARKER = STATE + "/dns.state"
MARKER_DATA = b"session=4711 dns=applied\n"

SNAPSHOT = ["snapshot", SERVICE] + list(ADDRESSES)
APPLY = ["apply", SERVICE] + list(ADDRESSES)
RESTORE = ["restore"]
DISCARD = ["discard-backup"]
QUARANTINE = ["quarantine-backup"]
SYNC_STATE = ["sync-state", "dns"]

STORE_PATH = "/" + STORE_DIR
_TEMPORARY = re.compile(r"\.dns-original\.-?[0-9]+\.[0-9a-f]{8}\.tmp")
_QUARANTINED = re.compile(r"dns-original\.quarantine\.-?[0-9]+\.[0-9]{9}\.[0-9a-f]{8}\.plist")
_KNOWN = ("dnsctl.lock", "dns-original.plist", "dns.state")

# Calls that only manage the process's memory and touch no file.
MEMORY_CALLS = frozenset(("mmap", "munmap", "mprotect", "madvise", "brk", "mremap"))


def sanitized():
    """True when the build under test is instrumented with the sanitizers,
    which makes every run several times slower."""
    try:
        with open(os.path.join(sb.BUILD_DIR, "CMakeCache.txt"), encoding="utf-8") as handle:
            return "OVRIK_SANITIZE:BOOL=ON" in handle.read()
    except FileNotFoundError:
        return False


def envelope(original):
    """The backup that a snapshot from `original` (None: no entry) must write."""
    result = {"FormatVersion": 1, "ServiceID": SERVICE, "OriginalExists": original is not None,
              "TargetDNS": TARGET}
    if original is not None:
        result["OriginalDNS"] = original
    return result


def strerror(name):
    """The system's text for an errno name, as the tool's messages carry it."""
    return os.strerror(getattr(errno, name)).encode()


# What a run leaves behind.

Outcome = collections.namedtuple(
    "Outcome", "backup store marker quarantined temporaries store_temporaries strays modes")


def read_store(box, service=SERVICE):
    """The tagged value that the store holds for the service: None when
    absent, "damaged" when its file does not parse."""
    try:
        data = box.read(sb.store_entry(service))
    except FileNotFoundError:
        return None
    try:
        return sb.tagged(plistlib.loads(data))
    except Exception:  # plistlib raises several kinds on damaged input
        return "damaged"


def _read_or_none(box, relative):
    try:
        return box.read(relative)
    except (FileNotFoundError, IsADirectoryError):
        return None


def observe(box, service=SERVICE):
    """The Outcome of the runs so far in `box`, with the store's value for
    `service`."""
    names = box.listdir(STATE) or []
    quarantined = tuple(sorted(box.read(STATE + "/" + name) for name in names if _QUARANTINED.fullmatch(name)))
    temporaries = sum(1 for name in names if _TEMPORARY.fullmatch(name))
    strays = tuple(name for name in names
                   if name not in _KNOWN and not _QUARANTINED.fullmatch(name) and not _TEMPORARY.fullmatch(name))
    store_names = box.listdir(STORE_DIR) or []
    modes = tuple(sorted((_kind_of(name), box.describe(STATE + "/" + name)) for name in names))
    return Outcome(
        backup=_read_or_none(box, BACKUP),
        store=read_store(box, service),
        marker=_read_or_none(box, MARKER),
        quarantined=quarantined,
        temporaries=temporaries,
        store_temporaries=sum(1 for name in store_names if name.startswith(".")),
        strays=strays,
        modes=modes,
    )


def _kind_of(name):
    if _QUARANTINED.fullmatch(name):
        return "quarantined"
    if _TEMPORARY.fullmatch(name):
        return "temporary"
    return name


def durable_part(outcome):
    """The Outcome without the leftovers that a killed run may leave and
    that no later run looks at: temporary files of the tool and the store."""
    modes = tuple(entry for entry in outcome.modes if entry[0] != "temporary")
    return outcome._replace(temporaries=0, store_temporaries=0, modes=modes)


def steady_stdout(stdout):
    """Standard output with the time and random part of a quarantine name
    blanked, so that two runs that did the same can be compared."""
    return re.sub(rb"quarantine\.-?[0-9]+\.[0-9]{9}\.[0-9a-f]{8}\.plist", b"quarantine.T.N.R.plist", stdout)


# The errors each kind of call can really return, injected one at a time.
ERRORS = {
    "create": ("EACCES", "EROFS", "ENOSPC", "EDQUOT", "EIO"),
    "open for writing": ("EACCES", "EROFS", "EIO"),
    "openat": ("EACCES", "EIO", "EMFILE"),
    "mkdir": ("EACCES", "EROFS", "ENOSPC"),
    "mkdirat": ("EACCES", "EROFS", "ENOSPC"),
    "inspect by name": ("EACCES", "EIO"),
    "newfstatat": ("EIO", "EOVERFLOW"),
    "read": ("EIO",),
    "write": ("EIO", "ENOSPC", "EDQUOT"),
    "fsync": ("EIO", "ENOSPC"),
    "fchown": ("EPERM", "EROFS", "EIO"),
    "fchmod": ("EPERM", "EROFS", "EIO"),
    "close": ("EIO",),
    "renameat2": ("EACCES", "EROFS", "ENOSPC", "EDQUOT", "EIO"),
    "renameat": ("EACCES", "EROFS", "ENOSPC", "EDQUOT", "EIO"),
    "unlinkat": ("EACCES", "EROFS", "EBUSY", "EIO"),
    "flock": ("ENOLCK",),
}


def errors_to_inject(call):
    """The errors to fail `call` with: all it can really return, or in the
    sanitizer build the first of them, which takes the same path through
    the tool at a fraction of the time."""
    errors = errors_of(call)
    return errors[:1] if sanitized() else errors


def errors_of(call):
    """The errors that `call` can really fail with."""
    if call.name == "openat":
        if "O_CREAT" in call.args:
            return ERRORS["create"]
        if "O_RDWR" in call.args or "O_WRONLY" in call.args:
            return ERRORS["open for writing"]
    if call.name == "newfstatat" and '""' not in call.args:
        return ERRORS["inspect by name"]
    return ERRORS.get(call.name, ())


# Staged states.

class Template:
    """A sandbox tree captured once: every entry below Library and run with
    its type, owner, mode and content."""

    def __init__(self, box):
        self.entries = []
        for top in ("Library", "run"):
            for directory, subdirectories, files in os.walk(box.path(top)):
                subdirectories.sort()
                for name in subdirectories + sorted(files):
                    host = os.path.join(directory, name)
                    path = os.path.relpath(host, box.root)
                    if path == sb.APP_SUPPORT:
                        continue
                    record = os.lstat(host)
                    kind = stat.S_IFMT(record.st_mode)
                    data = box.read(path) if kind == stat.S_IFREG else None
                    self.entries.append((path, kind, record.st_uid, record.st_gid, stat.S_IMODE(record.st_mode),
                                         data))

    def clone(self):
        """A fresh Sandbox holding a copy of the captured tree."""
        box = Sandbox()
        for path, kind, uid, gid, mode, data in self.entries:
            if kind == stat.S_IFDIR:
                box.make_dir(path, uid, gid, mode)
            elif kind == stat.S_IFREG:
                box.make_file(path, data, uid, gid, mode)
            else:
                raise AssertionError("cannot copy %s" % path)
        return box


class Scenario:
    """One writing command in the state where it really runs.

    `steps` are the runs that stage the state, after the store has been
    given `original` (and the marker its content, with `marker`); `finish`
    the runs that take the transaction on to its end, each with the store
    value it must leave. `stores` lists the store operations the command
    makes, in order, each with the plain message the command gives when that
    operation fails and whether the store holds the new value by then;
    `files` maps the roles of its file calls (see work_steps) to what their
    failure must lead to."""

    def __init__(self, name, args, original, steps, finish, stores=(), files=None, marker=False):
        self.name = name
        self.args = args
        self.original = original
        self.steps = steps
        self.finish = finish
        self.stores = stores
        self.files = dict(COMMON, **(files or {}))
        self.marker = marker
        self._template = None
        self._recording = None

    def __repr__(self):
        return self.name

    @property
    def template(self):
        if self._template is None:
            with Sandbox() as box:
                box.make_proper_tree()
                if self.original is not None:
                    sb.set_dns(box, SERVICE, self.original)
                if self.marker:
                    box.make_file(MARKER, MARKER_DATA)
                for step in self.steps:
                    result = box.tool(*step, timeout=30)
                    assert (result.status, result.stderr) == (0, b""), (self.name, step, result)
                self._template = Template(box)
        return self._template

    def recording(self):
        """(Result, [Call], Outcome before, Outcome after) of a normal run
        under strace, recorded once."""
        if self._recording is None:
            with self.template.clone() as box:
                before = observe(box)
                result, calls = faults.record(box, self.args)
                assert (result.status, result.stderr) == (0, b""), (self.name, result)
                self._recording = (result, calls, before, observe(box))
        return self._recording


def original_value(original):
    return None if original is None else sb.tagged(original)


TARGET_VALUE = sb.tagged(TARGET)

# What a failing call must lead to: the exit status, the message line
# (none when None; an errno line ends with the text of the injected error;
# nothing goes to standard output after a failed call), and what the
# run leaves behind: "before" the state as it was before the run, "after"
# the state that a normal run leaves. IGNORED: a call whose result the tool
# does not use; the run must end exactly as a normal run.
Expected = collections.namedtuple("Expected", "status message with_errno effect")
IGNORED = None


def plain(status, message, effect="before"):
    return Expected(status, message, False, effect)


def errno_line(message, effect="before"):
    return Expected(74, message, True, effect)


def message_line(expected, error):
    """The exact standard error of a run that failed as `expected` when a
    call failed with the errno name `error`."""
    if expected.message is None:
        return b""
    text = b"ovrik-dnsctl: " + expected.message.encode()
    if expected.with_errno:
        text += b": " + strerror(error)
    return text + b"\n"


UNUSABLE = plain(78, "the durable DNS backup is unsafe or malformed")
# Standard output that cannot be written changes nothing else: the work is
# done and the status stands, only the line is lost.
OUTPUT_LOST = Expected(0, None, False, "after")
# Reading the backup (only the result of its close is not used), writing
# the output line and letting go of the lock: the same for every command.
COMMON = {"backup.open": UNUSABLE, "backup.newfstatat": UNUSABLE, "backup.read": UNUSABLE,
          "backup.close": IGNORED, "release": IGNORED, "output": OUTPUT_LOST}

# Store operations in order: (plain message when the operation fails,
# whether the store already holds the new value by then).
READ = ("could not read macOS DNS state", False)
RECHECK = ("could not recheck macOS DNS state", False)


def store_expectation(scenario, step):
    """What a failing call inside the store must lead to."""
    # The store ignores the results of closing what it only read.
    if step.role == "store.close":
        return IGNORED
    message, written = scenario.stores[step.store]
    return plain(69, message, "after" if written else "before")


def expectation(scenario, step):
    """Expected outcome of a run in which `step`'s call failed; KeyError for
    a call whose failure the scenario does not describe."""
    if step.store is not None:
        return store_expectation(scenario, step)
    return scenario.files[step.role]


def scenarios():
    """The writing commands, each in its realistic state."""
    def snapshot_from(original, label):
        value = original_value(original)
        failed = errno_line("could not durably snapshot the original DNS dictionary")
        files = {"temporary." + name: failed
                 for name in ("open", "fchown", "fchmod", "write", "fsync", "close", "rename")}
        # The backup is in place, only its entry may not be durable yet.
        files["directory.sync"] = errno_line("could not durably snapshot the original DNS dictionary", "after")
        return Scenario(
            "snapshot " + label, SNAPSHOT, original, [],
            [(SNAPSHOT, value), (APPLY, TARGET_VALUE), (RESTORE, value), (DISCARD, value)],
            stores=[READ], files=files)

    def restore_from(original, label):
        value = original_value(original)
        rejected = ("macOS rejected the original DNS dictionary", False)
        # Removing an entry first reads whether there is one to remove.
        writes = [rejected] if original is not None else [rejected, rejected]
        return Scenario(
            "restore " + label, RESTORE, original, [SNAPSHOT, APPLY],
            [(RESTORE, value), (DISCARD, value)],
            stores=[READ, RECHECK] + writes + [("original DNS restoration did not verify", True)])

    original = original_value(ORIGINAL)
    return [
        snapshot_from(ORIGINAL, "with an original"),
        snapshot_from(None, "without an original"),
        Scenario("apply", APPLY, ORIGINAL, [SNAPSHOT],
                 [(APPLY, TARGET_VALUE), (RESTORE, original), (DISCARD, original)],
                 stores=[READ, RECHECK, ("macOS rejected the DNS target", False),
                         ("macOS did not retain the exact DNS target", True)]),
        restore_from(ORIGINAL, "with an original"),
        restore_from(None, "without an original"),
        Scenario("discard-backup", DISCARD, ORIGINAL, [SNAPSHOT], [(DISCARD, original)],
                 stores=[("could not verify restored DNS state", False),
                         ("could not recheck restored DNS state", False)],
                 files={"backup.unlinkat": errno_line("could not discard the verified DNS backup"),
                        "directory.sync": errno_line("could not durably record DNS backup removal", "after")}),
        Scenario("quarantine-backup", QUARANTINE, ORIGINAL, [SNAPSHOT], [(QUARANTINE, original)],
                 files={"backup.inspect": errno_line("could not inspect the DNS backup"),
                        "backup.rename": errno_line("could not quarantine the DNS backup"),
                        "directory.sync": errno_line("could not durably record DNS backup quarantine", "after")}),
        Scenario("sync-state", SYNC_STATE, ORIGINAL, [SNAPSHOT], [(SYNC_STATE, original)], marker=True,
                 files={"marker.open": errno_line("could not open durable state"),
                        "marker.newfstatat": plain(78, "state file ownership or permissions are unsafe"),
                        "marker.fsync": errno_line("could not sync durable state"),
                        "marker.close": errno_line("could not close durable state"),
                        "directory.sync": errno_line("could not sync the state directory")}),
    ]


def finish(box, scenario, steps=None):
    """Runs the transaction on to its end (the scenario's finishing runs, or
    `steps`), each run required to succeed silently and leave its store
    value; the first problem, or None."""
    for args, store in scenario.finish if steps is None else steps:
        result = box.tool(*args, timeout=30)
        if (result.status, result.stderr) != (0, b""):
            return "%s then gave %r" % (args[0], result)
        if read_store(box) != store:
            return "after %s the store holds %r" % (args[0], read_store(box))
    return None


def reference_end(scenario):
    """The durable Outcome of an uninterrupted command followed by the runs
    that finish the transaction: where every disturbed run must end too."""
    with scenario.template.clone() as box:
        result = box.tool(*scenario.args, timeout=30)
        assert (result.status, result.stderr) == (0, b""), result
        problem = finish(box, scenario)
        assert problem is None, problem
        return durable_part(observe(box))


# The calls of a recorded run, sorted into the tool's steps.

_STRING = re.compile(r'"((?:[^"\\]|\\.)*)"')


def strings(call):
    """The string arguments of a call as bytes, decoded from strace's escapes."""
    return [codecs.escape_decode(text.encode("latin-1"))[0] for text in _STRING.findall(call.args)]


def first_argument(call):
    """The first argument: a number (most often a descriptor) or its text."""
    head = call.args.split(",", 1)[0].strip()
    return int(head) if head.lstrip("-").isdigit() else head


def returned_descriptor(call):
    """The descriptor a successful open returned, or None."""
    head = call.result.split()[0]
    return int(head) if head.isdigit() else None


Step = collections.namedtuple("Step", "index call role store")


def work_steps(calls):
    """The calls that the command makes under the transaction lock, each as
    a Step: `role` names what the call does for the tool ("backup.read",
    "temporary.fsync", "directory.sync", "release", "store.read",
    "store.temporary.close"...), `store` numbers the store operation (from
    0) that a store call belongs to. Calls that touch no file (memory,
    random numbers, the process id) have no role."""
    sorter = _Sorter()
    steps = []
    for index, call in enumerate(calls):
        if call.name == "exit_group":
            break
        if not sorter.locked:
            sorter.start_up(call)
            continue
        role, store = sorter.role_of(call)
        steps.append(Step(index, call, role, store))
    return steps


_CHANGING = frozenset(("mkdir", "mkdirat", "fchown", "fchmod", "write", "fsync", "renameat", "renameat2", "unlinkat"))


def changes_something(call):
    """True for a call that can change a file, a directory or what is on
    stable storage."""
    return call.name in _CHANGING or call.name == "openat" and "O_CREAT" in call.args


def _entry_kind(name):
    if name == b"dns-original.plist":
        return "backup"
    if name == b"dns.state":
        return "marker"
    if name.startswith(b".dns-original."):
        return "temporary"
    return "other"


class _Sorter:
    """Follows the descriptors of a run: which entry each one names, and
    which store operation opened it."""

    def __init__(self):
        self.state_fd = self.lock_fd = None
        self.locked = False
        self.owners = {}
        self.store_op = -1
        self.after_store_mkdir = False

    def start_up(self, call):
        # The state directory is opened relative to the product directory.
        if call.name == "openat" and '"state"' in call.args and "O_DIRECTORY" in call.args:
            self.state_fd = returned_descriptor(call)
        elif call.name == "openat" and '"dnsctl.lock"' in call.args and returned_descriptor(call) is not None:
            self.lock_fd = returned_descriptor(call)
        elif call.name == "flock" and "LOCK_EX" in call.args:
            self.locked = True

    def role_of(self, call):
        name = call.name
        if name in MEMORY_CALLS:
            return None, None
        fd = first_argument(call)
        texts = strings(call)
        after_mkdir, self.after_store_mkdir = self.after_store_mkdir, False
        # Each store operation starts by creating or opening the store's
        # directory; the open right after a mkdir belongs to the same one.
        if name == "mkdir" and texts[:1] == [STORE_PATH.encode()]:
            self.store_op += 1
            self.after_store_mkdir = True
            return "store.mkdir", self.store_op
        if name == "openat" and fd == "AT_FDCWD" and texts[:1] == [STORE_PATH.encode()]:
            if not after_mkdir:
                self.store_op += 1
            self.own(call, "store.directory", self.store_op)
            return "store.open", self.store_op
        if fd is not None and fd == self.state_fd:
            if name == "close":
                return "release", None
            return self.state_directory_role(call, texts), None
        if fd is not None and fd == self.lock_fd:
            return "release", None
        if name == "write" and fd in (1, 2):
            return "output", None
        if fd not in self.owners:
            return None, None
        kind, operation = self.owners[fd]
        if name == "close":
            del self.owners[fd]
        if operation is None:
            return kind + "." + name, None
        if name == "openat":
            self.own(call, "store.temporary" if texts[0].startswith(b".") else "store.entry", operation)
            return "store.open", operation
        return ("store.temporary." if kind == "store.temporary" else "store.") + name, operation

    def own(self, call, kind, operation=None):
        opened = returned_descriptor(call)
        if opened is not None:
            self.owners[opened] = (kind, operation)

    def state_directory_role(self, call, texts):
        name = call.name
        if name == "fsync":
            return "directory.sync"
        kind = _entry_kind(texts[0]) if texts else "directory"
        if name == "openat":
            self.own(call, kind)
            return kind + ".open"
        if name == "newfstatat":
            return kind + ".inspect"
        if name in ("renameat2", "renameat"):
            return kind + ".rename"
        return kind + "." + name
