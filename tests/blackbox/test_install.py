"""cmake --install lays out what a privileged helper expects: the tool and
the session program in libexec, the inspector in sbin, dynstore in bin off
Apple, the client library's header, module map and archive, and the manual
pages in share/man/man8, with exact modes whatever the installer's umask,
owned by root when root installs, and nothing else."""

import os
import re
import shutil
import stat
import subprocess
import tempfile
import unittest

from sandbox import BUILD_DIR
from test_docs import DOCS

EXPECTED = {
    "libexec/ovrik-dnsctl": 0o755,
    "libexec/ovrik-dnsctl-session": 0o755,
    "sbin/ovrik-dnsctl-status": 0o755,
    "bin/dynstore": 0o755,
    "include/ovrik_dnsctl_client.h": 0o644,
    "include/ovrik_dnsctl_client/module.modulemap": 0o644,
    "lib/libovrik_client.a": 0o644,
    "share/man/man8/ovrik-dnsctl.8": 0o644,
    "share/man/man8/ovrik-dnsctl-status.8": 0o644,
    "share/man/man8/ovrik-dnsctl-session.8": 0o644,
}


class Install(unittest.TestCase):
    def test_layout_owners_and_modes(self):
        prefix = tempfile.mkdtemp(prefix="ovrik-install-")
        self.addCleanup(shutil.rmtree, prefix, True)
        # A strict umask, as a root installer may well have: the modes must
        # not come from it.
        result = subprocess.run([shutil.which("cmake") or "cmake", "--install", BUILD_DIR, "--prefix", prefix],
                                capture_output=True, preexec_fn=lambda: os.umask(0o077))
        self.assertEqual(result.returncode, 0, result.stderr.decode())

        installed = {}
        for directory, _, names in os.walk(prefix):
            for name in names:
                path = os.path.join(directory, name)
                record = os.lstat(path)
                self.assertTrue(stat.S_ISREG(record.st_mode), path)
                installed[os.path.relpath(path, prefix)] = (stat.S_IMODE(record.st_mode), record.st_uid, record.st_gid)
        owner = (os.geteuid(), os.getegid())
        self.assertEqual(installed, {path: (mode,) + owner for path, mode in EXPECTED.items()})
        if os.geteuid() == 0:
            self.assertEqual(owner, (0, 0))

        for page in ("ovrik-dnsctl.8", "ovrik-dnsctl-status.8", "ovrik-dnsctl-session.8"):
            with open(os.path.join(prefix, "share/man/man8", page), "rb") as copy, \
                    open(os.path.join(DOCS, page), "rb") as source:
                self.assertEqual(copy.read(), source.read())
        with open(os.path.join(prefix, "include/ovrik_dnsctl_client.h"), "rb") as copy, \
                open(os.path.join(DOCS, "..", "client", "ovrik_dnsctl_client.h"), "rb") as source:
            self.assertEqual(copy.read(), source.read())
        # The module map names the header where it was installed.
        modules = os.path.join(prefix, "include/ovrik_dnsctl_client")
        with open(os.path.join(modules, "module.modulemap"), encoding="utf-8") as handle:
            headers = re.findall(r'header "([^"]+)"', handle.read())
        self.assertEqual([os.path.normpath(os.path.join(modules, header)) for header in headers],
                         [os.path.join(prefix, "include/ovrik_dnsctl_client.h")])
        for program in ("libexec/ovrik-dnsctl", "libexec/ovrik-dnsctl-session", "sbin/ovrik-dnsctl-status",
                        "bin/dynstore"):
            with open(os.path.join(prefix, program), "rb") as copy, \
                    open(os.path.join(BUILD_DIR, os.path.basename(program)), "rb") as built:
                self.assertEqual(copy.read(), built.read(), program)

    def test_the_library_claims_no_name_outside_its_own(self):
        # A helper links the static library into its own program: a global
        # name of ours such as "os" would clash with one of the helper's.
        listing = subprocess.run(["nm", "-g", "--defined-only", os.path.join(BUILD_DIR, "libovrik_client.a")],
                                 capture_output=True, text=True, check=True).stdout
        names = [line.split()[-1] for line in listing.splitlines() if len(line.split()) == 3]
        self.assertTrue(any(name.startswith("ovrik_session_connect") for name in names), names)
        foreign = [name for name in names if not name.startswith(("ovrik_", "_ZN12ovrik_client", "_ZTV12ovrik_client",
                                                                     "_ZTI12ovrik_client", "_ZTS12ovrik_client"))]
        self.assertEqual(foreign, [])


if __name__ == "__main__":
    unittest.main()
