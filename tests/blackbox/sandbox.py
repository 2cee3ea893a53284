"""A fresh private root for each black-box run.

The production binary runs unchanged at its real fixed paths: bubblewrap gives
it an empty root in which /Library and /run are bind mounts of directories
that the test owns on the host, so the test can stage files before a run and
inspect them after it, and the host's own /Library and /run are never seen.
"""

import hashlib
import os
import plistlib
import shutil
import stat
import struct
import subprocess
import tempfile

BUILD_DIR = os.environ.get("OVRIK_BUILD_DIR") or os.path.join(
    os.path.dirname(os.path.abspath(__file__)), "..", "..", "build", "release")
BUILD_DIR = os.path.abspath(BUILD_DIR)
TOOL = os.path.join(BUILD_DIR, "ovrik-dnsctl")
# The build directory again, where runs see it below directories that only
# root can change, as a root program may insist for what it runs: the
# checkout itself may lie anywhere (below /tmp, a home directory).
INSTALLED = "/opt/ovrik"
DYNSTORE = os.path.join(BUILD_DIR, "dynstore")

APP_SUPPORT = "Library/Application Support"
PRODUCT = APP_SUPPORT + "/OVRIK VPN"
STATE = PRODUCT + "/state"
STATE_PATH = "/" + STATE
LOCK = STATE + "/dnsctl.lock"

# Wrappers that give a run the ids of an ordinary user. setpriv changes the
# ids inside the sandbox, after bubblewrap has set it up as root.
AS_USER = ("setpriv", "--reuid", "1000", "--regid", "1000", "--clear-groups")
EFFECTIVE_USER_ONLY = ("setpriv", "--euid", "1000")
REAL_USER_ONLY = ("setpriv", "--ruid", "1000")

# The tree as a successful run leaves it: (type, uid, gid, mode) by path.
PROPER_TREE = {
    APP_SUPPORT: ("dir", 0, 80, 0o755),
    PRODUCT: ("dir", 0, 0, 0o755),
    STATE: ("dir", 0, 0, 0o700),
    LOCK: ("file", 0, 0, 0o600),
}

_KINDS = {stat.S_IFDIR: "dir", stat.S_IFREG: "file", stat.S_IFLNK: "link",
          stat.S_IFIFO: "fifo", stat.S_IFCHR: "chr", stat.S_IFBLK: "blk", stat.S_IFSOCK: "sock"}
STORE_DIR = "run/ovrik-dynamic-store"

USAGE = (b"usage:\n"
         b"  ovrik-dnsctl snapshot SERVICE-UUID DNS-IP [DNS-IP]\n"
         b"  ovrik-dnsctl apply SERVICE-UUID DNS-IP [DNS-IP]\n"
         b"  ovrik-dnsctl target-matches SERVICE-UUID DNS-IP [DNS-IP]\n"
         b"  ovrik-dnsctl restore\n"
         b"  ovrik-dnsctl discard-backup\n"
         b"  ovrik-dnsctl quarantine-backup\n"
         b"  ovrik-dnsctl sync-state active-session|dns|timezone\n")
assert len(USAGE) == 309


def tool_is_sanitized():
    """True for an AddressSanitizer build. Its leak checker cannot inspect a
    process whose effective id differs from its real one (such a process is
    not dumpable, and it cannot even read its options from the environment),
    so it fails every such run at exit, whatever the tool did."""
    with open(TOOL, "rb") as handle:
        return b"libasan.so" in handle.read()


class Result:
    def __init__(self, status, stdout, stderr):
        self.status = status
        self.stdout = stdout
        self.stderr = stderr

    @property
    def killed(self):
        """True when the run ended by SIGKILL (bubblewrap passes it on as 128+9)."""
        return self.status in (-9, 128 + 9)

    def __repr__(self):
        return "Result(status=%r, stdout=%r, stderr=%r)" % (self.status, self.stdout, self.stderr)


class Sandbox:
    """One private root. `root` is the host directory that appears as / to
    the runs: root/Library and root/run are what the tool sees."""

    def __init__(self, with_app_support=True):
        self.root = tempfile.mkdtemp(prefix="ovrik-root-")
        os.makedirs(self.path("Library"))
        os.makedirs(self.path("run"))
        os.makedirs(self.path("tmp"))
        os.chmod(self.path("tmp"), 0o1777)
        # Paths inside the sandbox (without leading /) that runs see read-only,
        # so that even root's writes there fail.
        self.read_only = []
        # Set to let runs open device nodes staged below /Library, which a
        # plain bind mount makes unopenable (nodev).
        self.library_devices = False
        if with_app_support:
            os.makedirs(self.path(APP_SUPPORT), mode=0o755)
            os.chmod(self.path(APP_SUPPORT), 0o755)
            os.chown(self.path(APP_SUPPORT), 0, 80)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.cleanup()

    def cleanup(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def path(self, relative):
        """Host path of a path inside the sandbox (given without leading /)."""
        return os.path.join(self.root, relative.lstrip("/"))

    def bwrap_prefix(self):
        return [
            "bwrap",
            "--ro-bind", "/usr", "/usr",
            "--symlink", "usr/bin", "/bin",
            "--symlink", "usr/lib", "/lib",
            "--symlink", "usr/lib64", "/lib64",
            "--symlink", "usr/sbin", "/sbin",
            "--proc", "/proc",
            "--dev", "/dev",
            "--bind", self.path("tmp"), "/tmp",
            "--dev-bind" if self.library_devices else "--bind", self.path("Library"), "/Library",
            "--bind", self.path("run"), "/run",
            *[argument for relative in self.read_only
              for argument in ("--ro-bind", self.path(relative), "/" + relative.lstrip("/"))],
            # Last, so that a build directory below /tmp is not hidden by
            # the sandbox's own /tmp.
            "--ro-bind", BUILD_DIR, BUILD_DIR,
            "--ro-bind", BUILD_DIR, INSTALLED,
            "--unshare-pid", "--unshare-ipc", "--unshare-uts",
            "--die-with-parent",
            "--chdir", "/",
            "--",
        ]

    def run(self, argv, stdin=None, timeout=60, wrapper=(), env=None):
        """Run argv (a list; argv[0] an absolute path) inside the sandbox.
        `wrapper` goes before argv inside the sandbox (setpriv, strace...)."""
        command = self.bwrap_prefix() + list(wrapper) + list(argv)
        proc = subprocess.run(command, input=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              timeout=timeout, env=env if env is not None else {"PATH": "/usr/bin:/bin"})
        return Result(proc.returncode, proc.stdout, proc.stderr)

    def popen(self, argv, wrapper=()):
        command = self.bwrap_prefix() + list(wrapper) + list(argv)
        return subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                env={"PATH": "/usr/bin:/bin"})

    def tool(self, *args, **kwargs):
        """Run the production binary with these arguments."""
        return self.run([TOOL] + list(args), **kwargs)

    def dynstore(self, *args, **kwargs):
        return self.run([DYNSTORE] + list(args), **kwargs)

    def describe(self, relative):
        """(type, uid, gid, mode) of an entry, not following links; None if absent."""
        try:
            record = os.lstat(self.path(relative))
        except FileNotFoundError:
            return None
        return _describe_record(record)

    # Staging. Every helper sets owner and mode explicitly after creating, so
    # neither the test's umask nor chown's clearing of set-id bits decides
    # what the tool finds.

    def make_dir(self, relative, uid=0, gid=0, mode=0o755):
        os.mkdir(self.path(relative))
        self.own(relative, uid, gid, mode)

    def make_file(self, relative, data=b"", uid=0, gid=0, mode=0o600):
        with open(self.path(relative), "xb") as handle:
            handle.write(data)
        self.own(relative, uid, gid, mode)

    def make_fifo(self, relative, uid=0, gid=0, mode=0o600):
        os.mkfifo(self.path(relative))
        self.own(relative, uid, gid, mode)

    def make_device(self, relative, major, minor, uid=0, gid=0, mode=0o600):
        """A character device node, as mknod c MAJOR MINOR makes it. Runs can
        open it only when library_devices is set."""
        os.mknod(self.path(relative), stat.S_IFCHR | 0o600, os.makedev(major, minor))
        self.own(relative, uid, gid, mode)

    def make_symlink(self, relative, target):
        """A symbolic link whose target is taken literally inside the sandbox."""
        os.symlink(target, self.path(relative))

    def make_proper_tree(self):
        """The tree and lock file exactly as a successful first run leaves them."""
        self.make_dir(PRODUCT, mode=0o755)
        self.make_dir(STATE, mode=0o700)
        self.make_file(LOCK, mode=0o600)

    def own(self, relative, uid, gid, mode):
        os.chown(self.path(relative), uid, gid)
        os.chmod(self.path(relative), mode)

    # Inspection.

    def tree(self, relative=APP_SUPPORT):
        """{path: (type, uid, gid, mode)} of every entry below `relative`,
        without following symbolic links."""
        return {path: _describe_record(record) for path, record in self._walk(relative)}

    def fingerprint(self, relative="Library"):
        """Everything about the entries below `relative` that a run could
        change, for "left exactly as it was": type, ids, mode, size, link
        target, content digest, and the modification and change times (the
        change time moves even on a chown or chmod to the same values)."""
        result = {}
        for path, record in self._walk(relative):
            host = self.path(path)
            extra = None
            if stat.S_ISLNK(record.st_mode):
                extra = os.readlink(host)
            elif stat.S_ISREG(record.st_mode):
                with open(host, "rb") as handle:
                    extra = hashlib.sha256(handle.read()).hexdigest()
            result[path] = _describe_record(record) + (
                record.st_size, record.st_mtime_ns, record.st_ctime_ns, extra)
        return result

    def _walk(self, relative):
        pending = [relative.strip("/")]
        while pending:
            path = pending.pop()
            try:
                record = os.lstat(self.path(path))
            except FileNotFoundError:
                continue
            yield path, record
            if stat.S_ISDIR(record.st_mode):
                pending.extend(path + "/" + name for name in os.listdir(self.path(path)))

    def read(self, relative):
        with open(self.path(relative), "rb") as handle:
            return handle.read()

    def listdir(self, relative):
        try:
            return sorted(os.listdir(self.path(relative)))
        except FileNotFoundError:
            return None


def _describe_record(record):
    return (_KINDS.get(stat.S_IFMT(record.st_mode), "?"), record.st_uid, record.st_gid,
            stat.S_IMODE(record.st_mode))


# The service DNS key and the backup file, as the DNS commands see them.

BACKUP = STATE + "/dns-original.plist"


def dns_key(service):
    """The store key of a service's DNS dictionary; the tool always names it
    with the upper-case identifier, whatever case the command line used."""
    return "Setup:/Network/Service/%s/DNS" % service.upper()


def store_entry(service):
    """Sandbox path of the store file that holds a service's DNS value."""
    return STORE_DIR + "/" + dns_key(service).encode().hex()


def binary(value):
    return plistlib.dumps(value, fmt=plistlib.FMT_BINARY)


def set_dns(box, service, value):
    """Make the store hold `value` (any property-list value) for the service,
    as another program would; None removes the entry."""
    if value is None:
        result = box.dynstore("remove", dns_key(service), timeout=30)
        assert result.status in (0, 1), result
    else:
        result = box.dynstore("set", dns_key(service), "-", stdin=binary(value), timeout=30)
        assert result.status == 0, result


def put_store_bytes(box, service, data):
    """Place `data` in the store file of the service exactly as given,
    bypassing the store's own writer, which would re-encode it."""
    os.makedirs(box.path(STORE_DIR), exist_ok=True)
    box.own(STORE_DIR, 0, 0, 0o755)
    path = store_entry(service)
    if os.path.lexists(box.path(path)):
        os.unlink(box.path(path))
    box.make_file(path, data, mode=0o644)


def get_dns(box, service):
    """The value the store holds for the service, or None when it has none."""
    result = box.dynstore("get", "--binary", dns_key(service), timeout=30)
    if result.status == 1:
        return None
    assert result.status == 0, result
    return plistlib.loads(result.stdout)


def tagged(value):
    """`value` with every scalar tagged by its type, so that True differs from
    1 and 5000.0 from 5000 when two values are compared."""
    if isinstance(value, dict):
        return ("dict", sorted((key, tagged(item)) for key, item in value.items()))
    if isinstance(value, list):
        return ("list", [tagged(item) for item in value])
    return (type(value).__name__, value)


def write_backup(box, content, uid=0, gid=0, mode=0o600):
    """Stage a backup file: `content` is an envelope (dict), serialised here
    by an independent writer, or the exact bytes to store. The state tree is
    made as a first run would make it when it is missing."""
    if not os.path.isdir(box.path(STATE)):
        box.make_proper_tree()
    data = content if isinstance(content, bytes) else binary(content)
    box.make_file(BACKUP, data, uid=uid, gid=gid, mode=mode)


def read_backup(box):
    """The parsed backup file, or None when there is none."""
    try:
        return plistlib.loads(box.read(BACKUP))
    except FileNotFoundError:
        return None


class SizedInt:
    """An integer that bplist() stores in exactly `width` bytes (1, 2, 4 or 8),
    where plistlib would pick the smallest width itself."""

    def __init__(self, value, width):
        assert width in (1, 2, 4, 8)
        self.value = value
        self.width = width


class Date:
    """A date that bplist() stores exactly as given: seconds from 2001-01-01
    UTC as any double, NaN and the infinities included, which plistlib
    cannot write."""

    def __init__(self, seconds):
        self.seconds = seconds


def bplist(value):
    """A binary property list of `value`, written independently of both
    plistlib and the tool: dictionaries keep their insertion order and
    integers may be SizedInt. Supports dict, list, str, int, bool, bytes
    and Date."""
    objects = []

    def flatten(item):
        index = len(objects)
        objects.append(None)
        if isinstance(item, dict):
            keys = [flatten(key) for key in item]
            values = [flatten(entry) for entry in item.values()]
            objects[index] = ("dict", keys + values, len(keys))
        elif isinstance(item, list):
            refs = [flatten(entry) for entry in item]
            objects[index] = ("array", refs, len(refs))
        else:
            objects[index] = ("scalar", item)
        return index

    flatten(value)
    ref_size = 1 if len(objects) < 256 else 2

    def marker(high, count):
        if count < 15:
            return bytes([high | count])
        return bytes([high | 15]) + encode_int(SizedInt(count, 1 if count < 256 else 4))

    def encode_int(item):
        if not isinstance(item, SizedInt):
            item = SizedInt(item, 1 if 0 <= item < 256 else 2 if 0 <= item < 65536 else 8)
        power = {1: 0, 2: 1, 4: 2, 8: 3}[item.width]
        return bytes([0x10 | power]) + item.value.to_bytes(item.width, "big", signed=item.width == 8)

    def encode(entry):
        if entry[0] in ("dict", "array"):
            _, refs, count = entry
            high = 0xD0 if entry[0] == "dict" else 0xA0
            return marker(high, count) + b"".join(ref.to_bytes(ref_size, "big") for ref in refs)
        item = entry[1]
        if isinstance(item, bool):
            return b"\x09" if item else b"\x08"
        if isinstance(item, (int, SizedInt)):
            return encode_int(item)
        if isinstance(item, Date):
            return b"\x33" + struct.pack(">d", item.seconds)
        if isinstance(item, bytes):
            return marker(0x40, len(item)) + item
        if isinstance(item, str):
            if item.isascii():
                return marker(0x50, len(item)) + item.encode("ascii")
            units = item.encode("utf-16-be")
            return marker(0x60, len(units) // 2) + units
        raise TypeError(type(item))

    body = bytearray(b"bplist00")
    offsets = []
    for entry in objects:
        offsets.append(len(body))
        body += encode(entry)
    table_offset = len(body)
    offset_size = 1 if table_offset < 256 else 2 if table_offset < 65536 else 4
    for offset in offsets:
        body += offset.to_bytes(offset_size, "big")
    body += bytes(6) + bytes([offset_size, ref_size])
    body += len(objects).to_bytes(8, "big") + (0).to_bytes(8, "big") + table_offset.to_bytes(8, "big")
    return bytes(body)
