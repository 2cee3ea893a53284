"""Walks through the tool's job in a private root and shows every step.

Each step is one run of the production binary inside the same bubblewrap
root that the black-box tests use: the command line, the exit status, what
the run wrote, and afterwards the tool's files with type, owner, group and
mode (and the service's DNS entry in the dynamic store, where the step asks
for it). Later steps see what earlier ones left, as on a real machine.

A second part drives the same job as a helper does, through
ovrik-dnsctl-session in a fresh root: a connect, another program's change,
the disconnect that keeps it, and the recovery after a helper that died
while connected.

Usage: demo.py [BUILD_DIR]
"""

import os
import plistlib
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
if len(sys.argv) > 1:
    os.environ["OVRIK_BUILD_DIR"] = os.path.abspath(sys.argv[1])
sys.path.insert(0, os.path.join(HERE, "..", "tests", "blackbox"))

import sandbox as sb  # noqa: E402

SESSION = os.path.join(sb.BUILD_DIR, "ovrik-dnsctl-session")
STATUS_TOOL = os.path.join(sb.BUILD_DIR, "ovrik-dnsctl-status")

SERVICE = "4F6B1E2A-9C3D-4E5F-8A7B-0C1D2E3F4A5B"
STORE_KEY = "Setup:/Network/Service/%s/DNS" % SERVICE

STATUS_NAMES = {
    0: "EX_OK", 1: "target not in force", 64: "EX_USAGE", 65: "EX_DATAERR",
    69: "EX_UNAVAILABLE", 70: "EX_SOFTWARE", 73: "EX_CANTCREAT", 74: "EX_IOERR",
    75: "EX_TEMPFAIL", 77: "EX_NOPERM", 78: "EX_CONFIG",
}


class Step:
    """One run: what it shows, the tool's arguments, an optional wrapper
    (setpriv for another caller), whether to show the store after it, and
    an optional `prepare(box)` that sets the scene first (for example
    another program changing the store with dynstore)."""

    def __init__(self, title, args, wrapper=(), caller="root", show_store=False, prepare=None,
                 show_backup=False):
        self.title = title
        self.args = list(args)
        self.wrapper = wrapper
        self.caller = caller
        self.show_store = show_store
        self.prepare = prepare
        self.show_backup = show_backup


TARGET_ARGS = [SERVICE.lower(), "1.1.1.1", "9.9.9.9"]
ORIGINAL_DNS = {"ServerAddresses": ["192.168.1.1"], "SearchOrder": 1, "DomainName": "home.arpa"}
TARGET_DNS = {"ServerAddresses": ["1.1.1.1", "9.9.9.9"], "SearchOrder": 5000}
FOREIGN_DNS = {"ServerAddresses": ["8.8.8.8"], "SearchOrder": 1}


def another_program_sets(value):
    """A prepare hook: some other program writes the service's DNS entry."""
    def prepare(box):
        print("(another program: dynstore set %s <- %r)" % (STORE_KEY, value))
        result = box.run([sb.DYNSTORE, "set", STORE_KEY, "-"],
                         stdin=plistlib.dumps(value, fmt=plistlib.FMT_BINARY), timeout=30)
        if result.status != 0:
            raise SystemExit("demo: dynstore set failed: %r" % result)
    return prepare


# They run in this order against one sandbox, as on one machine.
STEPS = [
    Step("No command word: the usage text, nothing touched", []),
    Step("A caller that is not root is refused before anything else",
         ["restore"], wrapper=sb.AS_USER, caller="uid 1000"),
    Step("First run: the state directory tree and the lock file are created, "
         "then the unknown word gets the usage text", ["frobnicate"]),
    Step("With no transaction open, restore has nothing to do",
         ["restore"], show_store=True, prepare=another_program_sets(ORIGINAL_DNS)),
    Step("Is the VPN's DNS in force? Not yet (1)", ["target-matches"] + TARGET_ARGS),
    Step("snapshot records the original DNS dictionary durably (lower-case UUID accepted)",
         ["snapshot"] + TARGET_ARGS, show_store=True, show_backup=True),
    Step("apply installs the target, guarded by the backup", ["apply"] + TARGET_ARGS, show_store=True),
    Step("target-matches: the target is in force (0)", ["target-matches"] + TARGET_ARGS),
    Step("Another program changes DNS: restore refuses to replay the old snapshot over it",
         ["restore"], show_store=True, prepare=another_program_sets(FOREIGN_DNS)),
    Step("The change is undone; restore puts the original back and reads it back",
         ["restore"], show_store=True, prepare=another_program_sets(TARGET_DNS)),
    Step("discard-backup ends the transaction once the original is verified twice",
         ["discard-backup"], show_backup=True),
    Step("sync-state forces a product state marker (absent here) and its directory to disk",
         ["sync-state", "dns"]),
]


def show_backup(box):
    path = box.path(sb.STATE + "/dns-original.plist")
    if not os.path.exists(path):
        print("backup: (none)")
        return
    with open(path, "rb") as backup:
        envelope = plistlib.load(backup)
    print("backup: dns-original.plist, read with plistlib:")
    for key, value in envelope.items():
        print("    %s: %r" % (key, value))


def show_bytes(label, data):
    if not data:
        print("%s: (nothing)" % label)
        return
    print("%s:" % label)
    for line in data.decode("utf-8", "replace").splitlines():
        print("    " + line)


def show_files(box):
    tree = box.tree(sb.APP_SUPPORT)
    print("files:")
    width = max(len("/" + path) for path in tree)
    for path in sorted(tree):
        kind, uid, gid, mode = tree[path]
        print("    %-*s  %-4s %s:%s %04o" % (width, "/" + path, kind, uid, gid, mode))


def show_store(box):
    if not os.path.exists(sb.DYNSTORE):
        print("store: (no dynstore inspector in this build)")
        return
    result = box.dynstore("get", STORE_KEY, timeout=30)
    if result.status == 1:
        print("store: %s is absent" % STORE_KEY)
    elif result.status == 0:
        show_bytes("store: " + STORE_KEY, result.stdout)
    else:
        show_bytes("store: dynstore failed (%d)" % result.status, result.stderr)


def run_step(box, number, step):
    print("== %d. %s" % (number, step.title))
    if step.prepare:
        step.prepare(box)
    print("%s$ ovrik-dnsctl %s" % (step.caller, " ".join(step.args)))
    result = box.tool(*step.args, wrapper=step.wrapper, timeout=60)
    print("exit status: %d (%s)" % (result.status, STATUS_NAMES.get(result.status, "?")))
    show_bytes("stderr", result.stderr)
    show_bytes("stdout", result.stdout)
    show_files(box)
    if step.show_backup:
        show_backup(box)
    if step.show_store:
        show_store(box)
    print()


class SessionStep:
    """One run of ovrik-dnsctl-session: what it shows, its arguments, and an
    optional `prepare(box)` as for Step."""

    def __init__(self, title, args, prepare=None):
        self.title = title
        self.args = list(args)
        self.prepare = prepare


SESSION_STEPS = [
    SessionStep("connect: snapshot, then apply", ["connect"] + TARGET_ARGS,
                prepare=another_program_sets(ORIGINAL_DNS)),
    SessionStep("Another program changes DNS while connected; disconnect keeps its configuration "
                "and ends the transaction by moving the backup aside",
                ["disconnect"], prepare=another_program_sets(FOREIGN_DNS)),
    SessionStep("connect again: the other program's configuration is now the original", ["connect"] + TARGET_ARGS),
    SessionStep("The helper died while connected; at boot, recover puts back the configuration it found", ["recover"]),
    SessionStep("recover again: nothing is left open", ["recover"]),
]


def run_session_step(box, number, step):
    print("== %d. %s" % (number, step.title))
    if step.prepare:
        step.prepare(box)
    print("root$ ovrik-dnsctl-session %s" % " ".join(step.args))
    # The defaults are the installed paths; the demo runs the built ones,
    # where the root shows them below directories only root can change.
    options = ["--tool", sb.INSTALLED + "/ovrik-dnsctl", "--status-tool", sb.INSTALLED + "/ovrik-dnsctl-status"]
    result = box.run([SESSION] + options + step.args, timeout=120)
    show_bytes("stdout", result.stdout)
    show_bytes("stderr", result.stderr)
    print("exit status: %d (%s)" % (result.status, STATUS_NAMES.get(result.status, "?")))
    show_files(box)
    show_store(box)
    print()


def main():
    for program in (sb.TOOL, SESSION, STATUS_TOOL):
        if not os.access(program, os.X_OK):
            print("demo: no program at %s; build it first" % program, file=sys.stderr)
            return 2
    print("Private root: /Library and /run are test directories; the host's are not touched.\n")
    with sb.Sandbox() as box:
        for number, step in enumerate(STEPS, 1):
            run_step(box, number, step)
    print("Through ovrik-dnsctl-session, as the helper drives it, in a fresh private root.\n")
    with sb.Sandbox() as box:
        for number, step in enumerate(SESSION_STEPS, len(STEPS) + 1):
            run_session_step(box, number, step)
    return 0


if __name__ == "__main__":
    sys.exit(main())
