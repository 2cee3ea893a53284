"""The manual pages pass mandoc's lint without a single message, render with
man(1) without complaint, and document what the tool really does: its usage
lines as the synopsis and every exit status it uses."""

import os
import re
import subprocess
import unittest

from sandbox import Sandbox, TOOL

SOURCE_DIR = os.environ.get("OVRIK_SOURCE_DIR") or os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
DOCS = os.path.join(os.path.abspath(SOURCE_DIR), "docs")
PAGES = ["ovrik-dnsctl.8", "ovrik-dnsctl-status.8", "ovrik-dnsctl-session.8"]
TOOL_STATUSES = ["0", "1", "64", "65", "69", "70", "71", "73", "74", "75", "77", "78"]


def render(page):
    return subprocess.run(["man", "-P", "cat", "-l", os.path.join(DOCS, page)], capture_output=True,
                          env={"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "MANWIDTH": "80", "LANG": "C.UTF-8"})


def section(text, title):
    """The body of one top-level section of a rendered page."""
    match = re.search(r"^%s\n(.*?)(?=^[A-Z][A-Z ]+\n|\Z)" % re.escape(title), text, re.M | re.S)
    assert match, "no %s section" % title
    return match.group(1)


class ManualPages(unittest.TestCase):
    def test_lint_reports_nothing(self):
        for page in PAGES:
            with self.subTest(page):
                path = os.path.join(DOCS, page)
                result = subprocess.run(["mandoc", "-T", "lint", path], capture_output=True)
                self.assertEqual((result.returncode, result.stdout), (0, b""), result.stdout.decode())
                # Standard error may carry a note about the host's own manual
                # database; anything about this page is a finding.
                self.assertNotIn(page.encode(), result.stderr)

    def test_man_renders_without_complaint(self):
        for page in PAGES:
            with self.subTest(page):
                result = render(page)
                self.assertEqual((result.returncode, result.stderr), (0, b""))
                text = result.stdout.decode()
                for title in ("NAME", "SYNOPSIS", "DESCRIPTION", "FILES", "EXIT STATUS"):
                    self.assertIn("\n%s\n" % title, "\n" + text)
                # A macro that groff did not understand shows up as text.
                self.assertFalse(re.search(r"^\s*\.[A-Z][a-z]", text, re.M))

    def test_the_synopsis_is_the_usage_text(self):
        with Sandbox() as box:
            usage = box.tool().stderr.decode()
        commands = [line.strip() for line in usage.splitlines()[1:]]
        self.assertEqual(len(commands), 7)
        synopsis = [line.strip() for line in section(render(PAGES[0]).stdout.decode(), "SYNOPSIS").splitlines()
                    if line.strip()]
        self.assertEqual(synopsis, commands)

    def test_the_session_page_shows_the_programs_usage_and_every_option(self):
        session = os.path.join(os.path.dirname(TOOL), "ovrik-dnsctl-session")
        with Sandbox() as box:
            usage = box.run([session]).stderr.decode()
        lines = [line.strip() for line in usage.splitlines()]
        commands = [line for line in lines if line.startswith("ovrik-dnsctl-session ")]
        self.assertEqual(len(commands), 4, usage)
        text = render(PAGES[2]).stdout.decode()
        synopsis = [line.strip() for line in section(text, "SYNOPSIS").splitlines() if line.strip()]
        self.assertEqual(synopsis, commands)
        options = re.findall(r"--[a-z-]+", usage)
        self.assertGreaterEqual(len(options), 5, usage)
        for option in options:
            self.assertRegex(section(text, "DESCRIPTION"), r"(?m)^     %s\b" % re.escape(option))

    def test_every_exit_status_is_explained(self):
        cases = [(PAGES[0], TOOL_STATUSES), (PAGES[1], ["0", "64", "69", "71", "74", "75", "77", "78"]),
                 (PAGES[2], ["0", "64", "69", "71", "75", "78"])]
        for page, statuses in cases:
            with self.subTest(page):
                body = section(render(page).stdout.decode(), "EXIT STATUS")
                self.assertEqual(re.findall(r"^     (\d+) ", body, re.M), statuses)


if __name__ == "__main__":
    unittest.main()
