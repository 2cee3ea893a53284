#!/usr/bin/env python3
"""What ovrik-dnsctl-session costs beyond the tool runs it makes.

A connection made through the session program (connect, then disconnect)
against the same four tool runs made directly (snapshot, apply, restore,
discard-backup), in one private root made as the black-box tests make
theirs, from the same state each time: the original in force and no
backup. Wall time: alternating pairs through pair_runner (the two sides
each one `sequence` of commands), the ratio being the median of the pairs'
ratios. Instructions: callgrind, median of a few runs, for the session
program alone (children not traced) with `--tool /bin/true`, with the
real tool, and for each of the four tool runs from the state it meets in
the connection.

Not part of the tests, nor of bench/run: it prints a Markdown table to
paste into RESULTS.md with the commit the programs were built from.

  python3 bench/session_cost.py --programs BUILD-DIR [--pairs N] [--repeats N]

BUILD-DIR holds ovrik-dnsctl, ovrik-dnsctl-session, ovrik-dnsctl-status and
dynstore (any build; an older commit's too). pair_runner and sequence are
built here from bench/ with gcc.
"""

import argparse
import json
import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
HELPERS = "/tmp/session-bench"  # inside the root


def build_helpers(box):
    os.makedirs(box.path(HELPERS), exist_ok=True)
    for name in ("pair_runner", "sequence"):
        subprocess.run(["gcc", "-O2", "-Wall", "-Wextra", "-Werror", "-o", box.path(HELPERS + "/" + name),
                        os.path.join(HERE, name + ".c")], check=True)
    return HELPERS + "/pair_runner", HELPERS + "/sequence"


def chain(sequence, *commands):
    argv = [sequence]
    for index, command in enumerate(commands):
        if index:
            argv.append("::")
        argv.extend(command)
    return argv


def callgrind(measure, box, runner, reset, argv, repeats):
    return measure.callgrind(box, runner, reset, argv[0], argv[1:], repeats)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--programs", required=True, help="build directory of the programs measured")
    parser.add_argument("--pairs", type=int, default=100)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--label", default="", help="what was measured (a commit), for the table")
    options = parser.parse_args()
    programs = os.path.abspath(options.programs)
    os.environ["OVRIK_BUILD_DIR"] = programs
    sys.path.insert(0, os.path.join(SOURCE, "tests", "blackbox"))
    sys.path.insert(0, HERE)
    import measure  # noqa: E402
    import sandbox  # noqa: E402  (reads OVRIK_BUILD_DIR when imported)

    # Where only root can replace them, as the session program insists for
    # what it runs; the direct runs use the same path.
    tool = sandbox.INSTALLED + "/ovrik-dnsctl"
    session = sandbox.INSTALLED + "/ovrik-dnsctl-session"
    status = sandbox.INSTALLED + "/ovrik-dnsctl-status"
    dns = [measure.SERVICE, *measure.ADDRESSES]
    original_entry = measure.SAVED + "/original.entry"
    # The state a connection starts from and ends in: the original in
    # force, no backup, and no target record of the session's (a run with
    # --tool /bin/true leaves one, as a connect whose target was not put
    # in force would).
    start = "unlink:%s;unlink:%s;put:%s:%s:644" % (measure.BACKUP, measure.STATE + "/session-target",
                                                   original_entry, measure.ENTRY)
    through_session = [session, "--tool", tool, "--status-tool", status]
    tool_runs = {name: (arguments, reset) for name, arguments, reset in measure.scenarios()}

    with sandbox.Sandbox() as box:
        runner, sequence = build_helpers(box)
        measure.stage(box, sandbox, tool)
        # The comparison holds only if the session makes exactly these runs.
        made = []
        for procedure in (["connect", *dns], ["disconnect"]):
            result = box.run([runner, "once", start if procedure[0] == "connect" else "", "--",
                              *through_session, "--json", *procedure])
            lines = [json.loads(line) for line in result.stdout.decode().splitlines() if line.strip()]
            made += [" ".join(line["argv"][:1]) for line in lines if "run" in line]
            if result.status != 0:
                sys.exit("bench: session %s failed: %r" % (procedure[0], result))
        if made != ["snapshot", "apply", "restore", "discard-backup"]:
            sys.exit("bench: the session made other runs: %r" % made)

        print("bench: instructions", file=sys.stderr)
        instructions = {}
        instructions["session, --tool /bin/true"] = callgrind(
            measure, box, runner, start,
            [session, "--tool", "/bin/true", "--status-tool", "/bin/true", "connect", *dns], options.repeats)
        instructions["session, real tool"] = callgrind(
            measure, box, runner, start, [*through_session, "connect", *dns], options.repeats)
        for name in ("snapshot", "apply", "restore", "discard-backup"):
            arguments, reset = tool_runs[name]
            instructions[name] = callgrind(measure, box, runner, reset, [tool, *arguments], options.repeats)

        if options.pairs == 0:
            print(instructions)
            return
        print("bench: %d pairs" % options.pairs, file=sys.stderr)
        load = measure.load_average()
        a = chain(sequence, [*through_session, "connect", *dns], [*through_session, "disconnect"])
        b = chain(sequence, [tool, "snapshot", *dns], [tool, "apply", *dns], [tool, "restore"],
                  [tool, "discard-backup"])
        result = box.run([runner, "pairs", str(options.pairs), "0", start, "--", *a, "--", *b], timeout=3600)
        if result.status != 0:
            sys.exit("bench: paired runs failed: %r" % result)
        rows = [[int(field) for field in line.split()] for line in result.stdout.decode().splitlines()]
        load = "%s; %s" % (load, measure.load_average())

    ratios = [row[0] / row[1] for row in rows]
    low, high = measure.quartiles(ratios)
    tool_own = [instructions[name] for name in ("snapshot", "apply", "restore", "discard-backup")]
    print("| %s | %.3f | %.3f | %.3f (%.2f–%.2f) | %d | %d | %d–%d | %s |" % (
        options.label or programs, measure.median([row[0] for row in rows]) / 1e6,
        measure.median([row[1] for row in rows]) / 1e6, measure.median(ratios), low, high,
        instructions["session, --tool /bin/true"], instructions["session, real tool"], min(tool_own),
        max(tool_own), load))
    print("tool runs: %s" % ", ".join("%s %d" % (name, instructions[name])
                                      for name in ("snapshot", "apply", "restore", "discard-backup")))


if __name__ == "__main__":
    main()
