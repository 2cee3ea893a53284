"""Every program the install lays out is built as distributions build the
programs they run as root: position-independent, relocations done at load and
then made read-only (BIND_NOW and RELRO), the stack protector, and fortified
libc calls. The programs are read from a fresh install, so a program added
to the install later is checked without a change here.

What the binaries cannot show is not checked: -fstack-clash-protection
leaves no mark, and the linker drops -fcf-protection's IBT/SHSTK note because
this glibc's start files carry none, though the tool's own objects do."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

from sandbox import BUILD_DIR

PROGRAMS = ("libexec/ovrik-dnsctl", "libexec/ovrik-dnsctl-session", "sbin/ovrik-dnsctl-status", "bin/dynstore")

# glibc functions that _FORTIFY_SOURCE replaces by a checking __*_chk
# variant where the compiler knows the destination's size.
FORTIFIABLE = {
    "memcpy", "memmove", "mempcpy", "memset", "explicit_bzero",
    "strcpy", "stpcpy", "strncpy", "stpncpy", "strcat", "strncat", "strlcpy", "strlcat",
    "sprintf", "snprintf", "vsprintf", "vsnprintf", "printf", "fprintf", "vprintf", "vfprintf",
    "dprintf", "vdprintf", "syslog", "vsyslog",
    "read", "pread", "pread64", "readlink", "readlinkat", "getcwd", "realpath", "confstr",
    "fgets", "fread", "recv", "recvfrom", "poll", "ppoll", "getgroups", "gethostname",
    "getdomainname", "getlogin_r", "ttyname_r", "wctomb", "wcrtomb", "mbstowcs", "wcstombs",
}


def readelf(path, *options):
    result = subprocess.run(["readelf", "--wide", *options, path], capture_output=True, text=True)
    if result.returncode != 0:
        raise AssertionError("readelf %s %s: %s" % (" ".join(options), path, result.stderr))
    return result.stdout


def elf_facts(path):
    """What the checks need of one ELF program: its file type, its segment
    types, its dynamic flags and the names (without version) it imports."""
    header = readelf(path, "--file-header")
    segments = readelf(path, "--program-headers")
    dynamic = readelf(path, "--dynamic")
    symbols = readelf(path, "--dyn-syms")
    imports = set()
    for line in symbols.splitlines():
        fields = line.split()
        if len(fields) >= 8 and fields[6] == "UND":
            imports.add(fields[7].split("@")[0])
    flags = set()
    for line in dynamic.splitlines():
        found = re.search(r"\((FLAGS|FLAGS_1)\)\s+(?:Flags:)?(.*)", line)
        if found:
            flags.update(found.group(2).split())
    return {
        "type": re.search(r"Type:\s+(\S+)", header).group(1),
        "segments": {line.split()[0] for line in segments.splitlines() if line.startswith("  ") and line.split()},
        "flags": flags,
        "imports": imports,
    }


def build_settings():
    """The build's cache entries, by name without type."""
    settings = {}
    with open(os.path.join(BUILD_DIR, "CMakeCache.txt"), encoding="utf-8") as cache:
        for line in cache:
            match = re.match(r"([A-Za-z_][\w.-]*):[A-Z]+=(.*)$", line.rstrip("\n"))
            if match:
                settings[match.group(1)] = match.group(2)
    return settings


def unfortified_reason(settings):
    """Why cmake/hardening.cmake leaves this build unfortified, or None when
    it promises fortified calls: only in optimised configurations, and never
    in the sanitizer or fuzzing builds."""
    enabled = {"ON", "1", "TRUE", "YES", "Y"}
    if settings.get("OVRIK_SANITIZE", "").upper() in enabled or settings.get("OVRIK_FUZZ", "").upper() in enabled:
        return "sanitizer or fuzzing build: fortification is left to ASan's interceptors"
    build_type = settings.get("CMAKE_BUILD_TYPE", "")
    if build_type.lower() not in ("release", "relwithdebinfo", "minsizerel"):
        return "build type %r is not optimised, and fortification needs optimisation" % build_type
    return None


def installed_programs(prefix):
    """Relative path of every ELF file under PREFIX."""
    programs = []
    for directory, _, names in os.walk(prefix):
        for name in names:
            path = os.path.join(directory, name)
            with open(path, "rb") as handle:
                if handle.read(4) == b"\x7fELF":
                    programs.append(os.path.relpath(path, prefix))
    return sorted(programs)


class Hardening(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.prefix = tempfile.mkdtemp(prefix="ovrik-hardening-")
        result = subprocess.run([shutil.which("cmake") or "cmake", "--install", BUILD_DIR, "--prefix", cls.prefix],
                                capture_output=True, text=True)
        if result.returncode != 0:
            shutil.rmtree(cls.prefix, True)
            raise AssertionError("cmake --install failed: %s" % result.stderr)
        cls.programs = {name: elf_facts(os.path.join(cls.prefix, name)) for name in installed_programs(cls.prefix)}

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.prefix, True)

    def test_every_program_is_installed_and_read(self):
        self.assertLessEqual(set(PROGRAMS), set(self.programs))

    def test_position_independent_and_relocations_read_only(self):
        for name, facts in self.programs.items():
            with self.subTest(program=name):
                self.assertEqual(facts["type"], "DYN")
                self.assertIn("PIE", facts["flags"])
                self.assertIn("GNU_RELRO", facts["segments"])
                # Without BIND_NOW the GOT stays writable for lazy binding,
                # and RELRO covers only part of it.
                self.assertTrue({"BIND_NOW", "NOW"} & facts["flags"], "lazy binding: %s" % sorted(facts["flags"]))

    def test_stack_protector(self):
        # The C++ runtime is linked in statically and brings no canaries of
        # its own, so the import comes from the tool's code.
        for name, facts in self.programs.items():
            with self.subTest(program=name):
                self.assertIn("__stack_chk_fail", facts["imports"], "no function has a canary")

    def test_fortified_calls(self):
        reason = unfortified_reason(build_settings())
        if reason:
            self.skipTest(reason)
        for name, facts in self.programs.items():
            with self.subTest(program=name):
                checked = {symbol for symbol in facts["imports"] if re.fullmatch(r"__\w+_chk", symbol)}
                plain = facts["imports"] & FORTIFIABLE
                if not checked and not plain:
                    self.skipTest("%s calls no fortifiable libc function" % name)
                self.assertTrue(checked, "only unchecked forms imported: %s" % sorted(plain))


if __name__ == "__main__":
    unittest.main()
