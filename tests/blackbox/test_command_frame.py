"""The command frame seen from outside: who may run the tool, what a command
line yields, and the directory tree and lock file that every root run brings
up (or refuses) before it dispatches."""

import unittest

import faults
import sandbox as sb
from sandbox import APP_SUPPORT, LOCK, PRODUCT, PROPER_TREE, STATE, USAGE, Sandbox

NOT_ROOT = b"ovrik-dnsctl: this utility is reserved for the root helper\n"
EPERM = b"Operation not permitted"
ENOENT = b"No such file or directory"
ELOOP = b"Too many levels of symbolic links"
EISDIR = b"Is a directory"


def directory_error(text):
    return b"ovrik-dnsctl: persistent state directory is unsafe or unavailable: " + text + b"\n"


def lock_error(text):
    return b"ovrik-dnsctl: could not acquire the DNS transaction lock: " + text + b"\n"


# A command word that no handler will ever claim: it shows what the frame does
# on its own, whatever commands exist.
UNKNOWN = "frobnicate"

# Runs a program with argc 0 (an empty argument vector), which execve allows.
ARGC_ZERO = ("python3", "-c",
             "import ctypes, sys\n"
             "libc = ctypes.CDLL(None, use_errno=True)\n"
             "argv = (ctypes.c_char_p * 1)(None)\n"
             "envp = (ctypes.c_char_p * 2)(b'PATH=/usr/bin', None)\n"
             "libc.execve(sys.argv[1].encode(), argv, envp)\n"
             "sys.exit(126)\n")


class Privilege(unittest.TestCase):
    def test_wrappers_give_the_ids_they_claim(self):
        # The refusal tests below mean something only if each wrapper really
        # produces its mix of real and effective ids.
        cases = [
            (sb.AS_USER, b"1000 1000 1000 1000\n"),
            (sb.EFFECTIVE_USER_ONLY, b"0 1000 0 0\n"),
            (sb.REAL_USER_ONLY, b"1000 0 0 0\n"),
        ]
        probe = ["python3", "-c",
                 "import os; print(*os.getresuid()[:2], *os.getresgid()[:2])"]
        with Sandbox() as box:
            for wrapper, ids in cases:
                with self.subTest(wrapper=wrapper):
                    result = box.run(probe, wrapper=wrapper, timeout=30)
                    self.assertEqual((result.status, result.stdout), (0, ids), result)

    def test_any_non_root_id_is_refused_before_anything_else(self):
        cases = [
            ("ordinary user, no command", sb.AS_USER, []),
            ("ordinary user, valid word", sb.AS_USER, ["restore"]),
            ("ordinary user, unknown word", sb.AS_USER, [UNKNOWN]),
            ("effective id not 0, no command", sb.EFFECTIVE_USER_ONLY, []),
            ("effective id not 0", sb.EFFECTIVE_USER_ONLY, ["restore"]),
            ("real id not 0", sb.REAL_USER_ONLY, ["restore"]),
            ("real id not 0, unknown word", sb.REAL_USER_ONLY, [UNKNOWN]),
        ]
        sanitized = sb.tool_is_sanitized()
        for label, wrapper, args in cases:
            with self.subTest(label), Sandbox() as box:
                if sanitized and wrapper is sb.EFFECTIVE_USER_ONLY:
                    self.skipTest("the leak checker fails runs with mixed ids")
                before = box.fingerprint()
                result = box.tool(*args, wrapper=wrapper, timeout=30)
                self.assertEqual((result.status, result.stderr, result.stdout),
                                 (77, NOT_ROOT, b""))
                self.assertEqual(box.fingerprint(), before)

    def test_non_root_is_refused_even_when_the_tree_is_unsafe(self):
        # The privilege check comes first: an ordinary user learns nothing
        # about the state directory.
        with Sandbox() as box:
            box.make_dir(PRODUCT, mode=0o777)
            result = box.tool(UNKNOWN, wrapper=sb.AS_USER, timeout=30)
            self.assertEqual((result.status, result.stderr), (77, NOT_ROOT))


class CommandLine(unittest.TestCase):
    def test_no_command_word_gives_usage_and_touches_nothing(self):
        cases = [
            ("argc 1", ()),
            ("argc 0", ARGC_ZERO),
        ]
        for label, wrapper in cases:
            with self.subTest(label), Sandbox() as box:
                before = box.fingerprint()
                result = box.tool(wrapper=wrapper, timeout=30)
                self.assertEqual((result.status, result.stderr, result.stdout), (64, USAGE, b""))
                self.assertEqual(box.fingerprint(), before)

    def test_unusable_command_lines_give_usage_after_the_state_is_up(self):
        cases = [
            [UNKNOWN],
            ["RESTORE"],
            ["Restore"],
            ["restore "],
            [""],
            ["--help"],
            ["restore", "extra"],
            ["discard-backup", "x"],
            ["quarantine-backup", "x"],
            ["quarantine-backup", ""],
            # Miscounted commands that their handlers turn away.
            ["sync-state"],
            ["snapshot", "4F6B1E2A-9C3D-4E5F-8A7B-0C1D2E3F4A5B"],
        ]
        for args in cases:
            with self.subTest(args=args), Sandbox() as box:
                result = box.tool(*args, timeout=30)
                self.assertEqual((result.status, result.stderr, result.stdout), (64, USAGE, b""))
                self.assertEqual(box.tree(), PROPER_TREE)


class DirectoryTree(unittest.TestCase):
    def test_first_run_creates_the_tree_with_exact_owners_and_modes(self):
        # The caller's file-creation mask must not show in what the tool makes.
        for mask in ("022", "000", "777"):
            with self.subTest(umask=mask), Sandbox() as box:
                wrapper = ["sh", "-c", 'umask %s; exec "$@"' % mask, "sh"]
                result = box.tool(UNKNOWN, wrapper=wrapper, timeout=30)
                self.assertEqual((result.status, result.stderr), (64, USAGE))
                self.assertEqual(box.tree(), PROPER_TREE)
                self.assertEqual(box.read(LOCK), b"")

    def test_existing_proper_tree_is_used_without_being_touched(self):
        with Sandbox() as box:
            box.make_proper_tree()
            before = box.fingerprint()
            result, calls = faults.record(box, [UNKNOWN])
            self.assertEqual((result.status, result.stderr), (64, USAGE))
            self.assertEqual(box.fingerprint(), before)
            changing = ("mkdir", "mkdirat", "chown", "fchown", "lchown", "fchownat",
                        "chmod", "fchmod", "fchmodat", "unlink", "unlinkat", "rename",
                        "renameat", "renameat2")
            self.assertEqual(faults.find_calls(calls, changing), [])
            # The three directories and nothing else: no sync for a lock
            # file that was already there.
            self.assertEqual(len(faults.find_calls(calls, "fsync")), 3)

    def test_tolerated_trees_are_accepted_unchanged(self):
        # Only the bits that let someone else change the tree matter; the
        # special bits are not examined.
        cases = [
            ("app support sticky", lambda box: box.own(APP_SUPPORT, 0, 80, 0o1755)),
            ("app support read-only, group 0", lambda box: box.own(APP_SUPPORT, 0, 0, 0o555)),
            ("app support other group, 0700", lambda box: box.own(APP_SUPPORT, 0, 1000, 0o700)),
            ("product set-group-id", lambda box: box.make_dir(PRODUCT, mode=0o2755)),
            ("lock file set-user-id", lambda box: (box.make_dir(PRODUCT, mode=0o755),
                                                   box.make_dir(STATE, mode=0o700),
                                                   box.make_file(LOCK, mode=0o4600))),
            ("lock file with data", lambda box: (box.make_dir(PRODUCT, mode=0o755),
                                                 box.make_dir(STATE, mode=0o700),
                                                 box.make_file(LOCK, b"pid 12\n"))),
        ]
        for label, stage in cases:
            with self.subTest(label), Sandbox() as box:
                stage(box)
                before, files = box.tree(), box.fingerprint()
                result = box.tool(UNKNOWN, timeout=30)
                self.assertEqual((result.status, result.stderr), (64, USAGE))
                self.assertEqual(box.tree(), {**PROPER_TREE, **before})
                after = box.fingerprint()
                for path, record in files.items():
                    if record[0] == "file":
                        self.assertEqual(after[path], record, path)


def _real_app_support(box):
    box.make_dir("Library/real", uid=0, gid=80, mode=0o755)


def _product_and_state(box, state_mode=0o700):
    box.make_dir(PRODUCT, mode=0o755)
    box.make_dir(STATE, mode=state_mode)


class UnsafeDirectories(unittest.TestCase):
    # (label, staging, errno text). Sandbox(with_app_support=False) for the
    # cases whose label starts with "no app support".
    CASES = [
        ("app support group-writable", lambda box: box.own(APP_SUPPORT, 0, 80, 0o775), EPERM),
        ("app support other-writable", lambda box: box.own(APP_SUPPORT, 0, 80, 0o757), EPERM),
        ("app support world-writable sticky",
         lambda box: box.own(APP_SUPPORT, 0, 0, 0o1777), EPERM),
        ("app support owned by a user", lambda box: box.own(APP_SUPPORT, 1000, 80, 0o755), EPERM),
        ("no app support", lambda box: None, ENOENT),
        ("no app support, a symlink to a proper one",
         lambda box: (_real_app_support(box),
                      box.make_symlink(APP_SUPPORT, "/Library/real")), EPERM),
        ("no app support, a regular file",
         lambda box: box.make_file(APP_SUPPORT, uid=0, gid=80, mode=0o755), EPERM),
        ("product 0750", lambda box: box.make_dir(PRODUCT, mode=0o750), EPERM),
        ("product 0775", lambda box: box.make_dir(PRODUCT, mode=0o775), EPERM),
        ("product group 80", lambda box: box.make_dir(PRODUCT, gid=80, mode=0o755), EPERM),
        ("product owned by a user", lambda box: box.make_dir(PRODUCT, uid=1000, mode=0o755), EPERM),
        ("product a regular file", lambda box: box.make_file(PRODUCT, mode=0o755), EPERM),
        ("product a symlink to a proper directory",
         lambda box: (box.make_dir(APP_SUPPORT + "/real", mode=0o755),
                      box.make_symlink(PRODUCT, "real")), EPERM),
        ("product a dangling symlink", lambda box: box.make_symlink(PRODUCT, "gone"), EPERM),
        ("state 0755", lambda box: _product_and_state(box, 0o755), EPERM),
        ("state owned by a user",
         lambda box: (box.make_dir(PRODUCT, mode=0o755),
                      box.make_dir(STATE, uid=1000, gid=1000, mode=0o700)), EPERM),
        ("state a symlink to a proper directory",
         lambda box: (box.make_dir(PRODUCT, mode=0o755),
                      box.make_dir(PRODUCT + "/real", mode=0o700),
                      box.make_symlink(STATE, "real")), EPERM),
        ("state a regular file",
         lambda box: (box.make_dir(PRODUCT, mode=0o755),
                      box.make_file(STATE, mode=0o700)), EPERM),
    ]

    def test_unsafe_tree_fails_before_dispatch_and_is_left_alone(self):
        for label, stage, text in self.CASES:
            for args in ([UNKNOWN], ["restore"]):
                with self.subTest(label, args=args), \
                        Sandbox(with_app_support=not label.startswith("no app support")) as box:
                    stage(box)
                    before = box.fingerprint()
                    result = box.tool(*args, timeout=30)
                    self.assertEqual((result.status, result.stderr, result.stdout),
                                     (74, directory_error(text), b""))
                    self.assertEqual(box.fingerprint(), before)


class UnsafeLockFile(unittest.TestCase):
    CASES = [
        ("mode 0644", lambda box: box.make_file(LOCK, mode=0o644), EPERM),
        ("mode 0400", lambda box: box.make_file(LOCK, mode=0o400), EPERM),
        ("mode 0700", lambda box: box.make_file(LOCK, mode=0o700), EPERM),
        ("owned by a user", lambda box: box.make_file(LOCK, uid=1000), EPERM),
        ("group 80", lambda box: box.make_file(LOCK, gid=80), EPERM),
        ("a symlink to a proper file",
         lambda box: (box.make_file(STATE + "/real"), box.make_symlink(LOCK, "real")), ELOOP),
        ("a dangling symlink", lambda box: box.make_symlink(LOCK, "gone"), ELOOP),
        ("a directory", lambda box: box.make_dir(LOCK, mode=0o600), EISDIR),
        ("a FIFO", lambda box: box.make_fifo(LOCK), EPERM),
    ]

    def test_unsafe_lock_file_fails_and_is_left_alone(self):
        for label, stage, text in self.CASES:
            with self.subTest(label), Sandbox() as box:
                _product_and_state(box)
                stage(box)
                before = box.fingerprint()
                result = box.tool(UNKNOWN, timeout=30)
                self.assertEqual((result.status, result.stderr, result.stdout),
                                 (74, lock_error(text), b""))
                self.assertEqual(box.fingerprint(), before)


if __name__ == "__main__":
    unittest.main()
