"""Runs of ovrik-dnsctl-session inside a Sandbox, for the scenario tests and
the demo.

The session program runs the real tool and the real inspector, both from the
build directory. Where a test must record or tamper with one of the tool's
runs, the program is given a small stand-in (`--tool`) that numbers the runs
it is asked for and execs the real tool, under strace for the run a test
records or tampers with. strace counts calls per process, so "the Nth call
of X in the Kth run" is stable between a recorded session and a tampered one
that start from the same staged tree.
"""

import collections
import json
import os

import faults
import sandbox as sb

SESSION = os.path.join(sb.BUILD_DIR, "ovrik-dnsctl-session")
STATUS_TOOL = os.path.join(sb.BUILD_DIR, "ovrik-dnsctl-status")
# The programs as the session program is given them: where only root can
# replace them, since it runs nothing else.
TOOL = sb.INSTALLED + "/ovrik-dnsctl"
INSPECTOR = sb.INSTALLED + "/ovrik-dnsctl-status"

# Where the stand-ins live inside the sandbox: a root-owned directory that
# no one else may write, as a root program may insist for what it runs.
STAND_INS = "Library/Stand-ins"
STAND_INS_PATH = "/" + STAND_INS

OUTCOME_STATUS = {"reached": 0, "superseded": 75, "unavailable": 69, "needs-administrator": 78}

Session = collections.namedtuple("Session", "status runs outcome stderr")


def require_program(test):
    """Fails `test` at once when the session program was not built: a
    missing binary is a failure, not a reason to skip."""
    test.assertTrue(os.access(SESSION, os.X_OK), "no ovrik-dnsctl-session in %s; build it" % sb.BUILD_DIR)


def run(box, *args, tool=TOOL, status_tool=INSPECTOR, attempts=None, options=(), timeout=120):
    """One run of the session program with --json; a Session with its exit
    status, the tool runs it reported (dicts) and its outcome (a dict)."""
    argv = [SESSION, "--json", "--tool", tool, "--status-tool", status_tool, "--retry-delay-ms", "1"]
    if attempts is not None:
        argv += ["--attempts", str(attempts)]
    result = box.run(argv + list(options) + list(args), timeout=timeout)
    lines = [json.loads(line) for line in result.stdout.decode().splitlines() if line.strip()]
    outcomes = [line for line in lines if "outcome" in line]
    assert len(outcomes) == 1 and lines[-1] is outcomes[0], (args, result)
    return Session(result.status, [line for line in lines if "run" in line], outcomes[0], result.stderr)


def make_stand_in(box, name, text, mode=0o755):
    """A root-owned file among the stand-ins (an executable script unless
    `mode` says otherwise; `text` as str or bytes); its path inside the
    sandbox."""
    if not os.path.isdir(box.path(STAND_INS)):
        box.make_dir(STAND_INS, mode=0o755)
    relative = STAND_INS + "/" + name
    box.make_file(relative, text if isinstance(text, bytes) else text.encode(), mode=mode)
    return "/" + relative


def _quoted(word):
    return "'" + word.replace("'", "'\\''") + "'"


def install_wrapper(box, record=False, tamper=None, program=sb.TOOL, every_run=None, before=None):
    """A stand-in for `program` (the tool unless given), named after it: the
    Kth run it is asked for writes its arguments to NAME.run.K and execs the
    program, under strace when `record` (NAME.trace.K), when K is in
    `tamper` ({K: strace injection text}), or for every run with
    `every_run` (strace options); when K is in `before` ({K: shell
    command}), that command runs first, as another program would act
    between two runs. Returns its path inside the sandbox."""
    name = os.path.basename(program)
    plain = "exec %s \"$@\"" % _quoted(program)
    traced = ("exec /usr/bin/env ASAN_OPTIONS=detect_leaks=0 /usr/bin/strace -f -qq %s -- "
              + _quoted(program) + " \"$@\"")
    cases = "".join("%d) %s ;;\n" % (number, command) for number, command in sorted((before or {}).items()))
    cases = "case $n in\n%sesac\n" % cases if cases else ""
    cases += "case $n in\n"
    for number, injection in sorted((tamper or {}).items()):
        syscall = injection.split(":", 1)[0]
        cases += "%d) %s ;;\n" % (number, traced % ("-o /dev/null -e trace=%s -e inject=%s" % (syscall, injection)))
    if record:
        cases += "*) %s ;;\n" % (traced % ("-s 4096 -o \"$dir/%s.trace.$n\"" % name))
    elif every_run:
        cases += "*) %s ;;\n" % (traced % ("-o /dev/null " + every_run))
    text = ("#!/bin/sh\n"
            "dir=%s\n"
            "n=1\n"
            "while [ -e \"$dir/%s.run.$n\" ]; do n=$((n + 1)); done\n"
            "printf '%%s\\n' \"$@\" > \"$dir/%s.run.$n\"\n"
            "%s"
            "esac\n"
            "%s\n") % (_quoted(STAND_INS_PATH), name, name, cases, plain)
    return make_stand_in(box, name, text)


def wrapped_runs(box, program=sb.TOOL):
    """[(arguments, [Call] or None)] of the runs made through the stand-in
    for `program`, in order."""
    name = os.path.basename(program)
    runs = []
    number = 1
    while os.path.exists(box.path("%s/%s.run.%d" % (STAND_INS, name, number))):
        args = box.read("%s/%s.run.%d" % (STAND_INS, name, number)).decode().splitlines()
        trace = box.path("%s/%s.trace.%d" % (STAND_INS, name, number))
        calls = None
        if os.path.exists(trace):
            with open(trace, encoding="utf-8", errors="replace") as handle:
                calls = faults.parse_trace(handle.read())
        runs.append((args, calls))
        number += 1
    return runs

