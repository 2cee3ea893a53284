"""A fresh private root for each black-box run.

The production binary runs unchanged at its real fixed paths: bubblewrap gives
it an empty root in which /Library and /run are bind mounts of directories
that the test owns on the host, so the test can stage files before a run and
inspect them after it, and the host's own /Library and /run are never seen.
"""

import hashlib
import os
import shutil
import stat
import subprocess
import tempfile

BUILD_DIR = os.environ.get("OVRIK_BUILD_DIR") or os.path.join(
    os.path.dirname(os.path.abspath(__file__)), "..", "..", "build", "release")
BUILD_DIR = os.path.abspath(BUILD_DIR)
TOOL = os.path.join(BUILD_DIR, "ovrik-dnsctl")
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
            "--ro-bind", BUILD_DIR, BUILD_DIR,
            "--proc", "/proc",
            "--dev", "/dev",
            "--bind", self.path("tmp"), "/tmp",
            "--bind", self.path("Library"), "/Library",
            "--bind", self.path("run"), "/run",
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
