#!/usr/bin/env python3
"""Measures the tool on this machine and writes bench/RESULTS.md.

Run through bench/run, which builds what this needs. Three parts:

1. Each command against the floor (floor.c), in one private root made as
   the black-box tests make theirs: instructions under callgrind (median
   of a few runs; repeatable on a busy machine) and wall time as the
   median of the ratios of many alternating tool/floor pairs. Before every
   run pair_runner puts back the state the command starts from, and syncs
   it, so that writing commands are measured doing their write each time.
2. The bplist reader and writer against libplist and plistlib on the same
   envelopes, from 1 KiB to 1 MiB, written by plistlib around a large
   original DNS dictionary.
3. load_backup of a 1 MiB backup against a 1 KiB one: time and the peak
   memory it adds; and the tool's whole `restore` run on each.
4. The Google Benchmark micro-benchmarks (bench/micro), summarised.
"""

import argparse
import datetime
import json
import math
import os
import platform
import plistlib
import re
import shutil
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)

SERVICE = "6F1A2B3C-4D5E-6F70-8192-A3B4C5D6E7F8"
ADDRESSES = ("1.1.1.1", "9.9.9.9")
TARGET = {"ServerAddresses": list(ADDRESSES), "SearchOrder": 5000}
# What a home router hands out.
ORIGINAL = {"ServerAddresses": ["192.168.1.1"], "SearchDomains": ["home.arpa"]}
KEY = "Setup:/Network/Service/%s/DNS" % SERVICE

STATE = "/Library/Application Support/OVRIK VPN/state"
BACKUP = STATE + "/dns-original.plist"
MARKER = STATE + "/dns.state"
STORE = "/run/ovrik-dynamic-store"
ENTRY = STORE + "/" + KEY.encode().hex()
SAVED = "/tmp/bench"  # inside the root: the bytes that resets put back

SIZES = [1 << 10, 4 << 10, 16 << 10, 64 << 10, 256 << 10, 1 << 20]
BACKUP_LIMIT = 1048576

TARGETS = {
    "instructions": 1.3,
    "wall": 1.15,
    "reader_vs_libplist": 2.0,
    "reader_vs_plistlib": 10.0,
    # The reader's and writer's instructions may grow by at most this
    # power of the size from 64 KiB to 1 MiB (1 is linear, 2 quadratic).
    "linearity_exponent": 1.1,
    "memory_kib": 4096,
}


def scenarios():
    """(name, arguments, reset) of each measured run; every run exits 0.
    The reset is pair_runner's: the state the command starts from."""
    original, target, backup = SAVED + "/original.entry", SAVED + "/target.entry", SAVED + "/backup"
    put_backup = "put:%s:%s:600" % (backup, BACKUP)
    store = lambda entry: "put:%s:%s:644" % (entry, ENTRY)
    dns = [SERVICE, *ADDRESSES]
    return [
        ("snapshot", ["snapshot", *dns], "unlink:%s;%s" % (BACKUP, store(original))),
        ("apply", ["apply", *dns], "%s;%s" % (put_backup, store(original))),
        ("target-matches", ["target-matches", *dns], store(target)),
        ("restore", ["restore"], "%s;%s" % (put_backup, store(target))),
        ("discard-backup", ["discard-backup"], "%s;%s" % (put_backup, store(original))),
        ("quarantine-backup", ["quarantine-backup"],
         "sweep:%s:dns-original.quarantine.;%s" % (STATE, put_backup)),
        ("sync-state", ["sync-state", "dns"], ""),
        ("restore, no backup", ["restore"], "unlink:%s" % BACKUP),
    ]


SCENARIO_NOTES = {
    "snapshot": "no backup yet: reads the store, writes the backup",
    "apply": "original in force: two readings, writes the target, reads back",
    "target-matches": "target in force: one reading",
    "restore": "target in force: two readings, writes the original, reads back",
    "discard-backup": "original in force: two readings, removes the backup",
    "quarantine-backup": "moves the backup aside",
    "sync-state": "syncs a present marker and the directory",
    "restore, no backup": "nothing to do: start-up, lock and one open",
}


# ---------------------------------------------------------------- helpers

def run(command, **kwargs):
    return subprocess.run(command, check=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kwargs)


def median(values):
    return statistics.median(values)


def quartiles(values):
    q = statistics.quantiles(values, n=4)
    return q[0], q[2]


def machine():
    model = "unknown"
    with open("/proc/cpuinfo") as handle:
        for line in handle:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    compiler = run(["g++", "--version"]).stdout.decode().splitlines()[0]
    with open("/proc/loadavg") as handle:
        load = " ".join(handle.read().split()[:3])
    return {"date": datetime.datetime.now().strftime("%Y-%m-%d %H:%M"), "nproc": os.cpu_count(), "cpu": model,
            "kernel": platform.release(), "compiler": compiler, "load": load}


def load_average():
    with open("/proc/loadavg") as handle:
        return " ".join(handle.read().split()[:3])


# ------------------------------------------------------ commands vs floor

def stage(box, sandbox, tool):
    """Brings the root to state B with the target's and the original's
    store entries and the backup saved under SAVED."""
    box.make_proper_tree()
    box.make_file(MARKER.lstrip("/"), b"connected\n", mode=0o600)
    os.makedirs(box.path(SAVED), exist_ok=True)
    with open(box.path(SAVED + "/original.plist"), "wb") as handle:
        handle.write(plistlib.dumps(ORIGINAL, fmt=plistlib.FMT_BINARY))
    steps = [
        [sandbox.DYNSTORE, "set", KEY, SAVED + "/original.plist"],
        [tool, "snapshot", SERVICE, *ADDRESSES],
        [tool, "apply", SERVICE, *ADDRESSES],
    ]
    for step in steps:
        result = box.run(step)
        if result.status != 0:
            sys.exit("bench: staging %s failed: %r" % (step[1], result))
        if step[1] == "set":
            shutil.copy(box.path(ENTRY), box.path(SAVED + "/original.entry"))
    shutil.copy(box.path(ENTRY), box.path(SAVED + "/target.entry"))
    shutil.copy(box.path(BACKUP), box.path(SAVED + "/backup"))


def callgrind(box, runner, reset, program, arguments, repeats):
    counts = []
    for _ in range(repeats):
        result = box.run([runner, "once", reset, "--", "/usr/bin/valgrind", "--tool=callgrind", "--vgdb=no",
                          "--callgrind-out-file=/dev/null", program, *arguments], timeout=600)
        found = re.search(rb"Collected : (\d+)", result.stderr)
        if result.status != 0 or not found:
            sys.exit("bench: callgrind of %s %s failed: %r" % (program, arguments, result))
        counts.append(int(found.group(1)))
    return median(counts)


def paired_times(box, runner, reset, tool, floor, arguments, pairs):
    result = box.run([runner, "pairs", str(pairs), "0", reset, "--", tool, *arguments, "--", floor, *arguments],
                     timeout=3600)
    if result.status != 0:
        sys.exit("bench: paired runs of %s failed: %r" % (arguments, result))
    rows = [[int(field) for field in line.split()] for line in result.stdout.decode().splitlines()]
    return [row[0] for row in rows], [row[1] for row in rows]


def measure_commands(sandbox, build, pairs, repeats):
    tool = os.path.join(build, "ovrik-dnsctl")
    floor = os.path.join(build, "bench", "floor")
    runner = os.path.join(build, "bench", "pair_runner")
    results = []
    with sandbox.Sandbox() as box:
        stage(box, sandbox, tool)
        for name, arguments, reset in scenarios():
            print("bench: %s" % name, file=sys.stderr)
            tool_ir = callgrind(box, runner, reset, tool, arguments, repeats)
            floor_ir = callgrind(box, runner, reset, floor, arguments, repeats)
            tool_ns, floor_ns = paired_times(box, runner, reset, tool, floor, arguments, pairs)
            ratios = [t / f for t, f in zip(tool_ns, floor_ns)]
            results.append({
                "name": name, "tool_ir": tool_ir, "floor_ir": floor_ir, "ir_ratio": tool_ir / floor_ir,
                "tool_ms": median(tool_ns) / 1e6, "floor_ms": median(floor_ns) / 1e6,
                "wall_ratio": median(ratios), "wall_iqr": quartiles(ratios), "pairs": len(ratios),
            })
    return results


# ------------------------------------------------------ bplist envelopes

def large_original(resolvers):
    """A DNS dictionary of a split-DNS configuration with `resolvers`
    resolvers, each with its addresses, port, order and match domain, and
    the match domains once more as one list."""
    domains = ["zone-%06d.corp.example" % i for i in range(resolvers)]
    return {
        "ServerAddresses": ["192.168.1.1", "192.168.1.2"],
        "SearchDomains": ["corp.example", "home.arpa"],
        "SupplementalMatchDomains": domains,
        "Resolvers": {
            "Resolver-%06d" % i: {
                "ServerAddresses": ["10.%d.%d.1" % (i >> 8 & 255, i & 255), "10.%d.%d.2" % (i >> 8 & 255, i & 255)],
                "ServerPort": 53,
                "SearchOrder": i,
                "SupplementalMatchDomain": domains[i],
            } for i in range(resolvers)
        },
    }


def match_domains_original(domains):
    """A DNS dictionary whose bulk is one list of long match domains: fewer,
    larger values than large_original's for the same size."""
    return {
        "ServerAddresses": ["192.168.1.1"],
        "SupplementalMatchDomains": ["host-%06d.department-of-examples.corp.example.com" % i for i in range(domains)],
    }


def envelope_bytes(original):
    envelope = {"FormatVersion": 1, "ServiceID": SERVICE, "OriginalExists": True, "OriginalDNS": original,
                "TargetDNS": TARGET}
    return plistlib.dumps(envelope, fmt=plistlib.FMT_BINARY, sort_keys=False)


def envelope_of_size(size, shape=large_original):
    """The largest envelope of at most `size` bytes around an original of
    `shape`, and that original."""
    low, high = 0, 1
    while len(envelope_bytes(shape(high))) <= size:
        low, high = high, high * 2
    while high - low > 1:
        middle = (low + high) // 2
        if len(envelope_bytes(shape(middle))) <= size:
            low = middle
        else:
            high = middle
    original = shape(low)
    return envelope_bytes(original), original


def driver_result(command):
    output = run(command).stdout.decode().split()
    return {"ns": float(output[0]), "peak_kb": int(output[1])}


def operation_instructions(command):
    """Instructions of one operation of a driver (its parse_once or
    serialise_once, everything it calls included), under callgrind."""
    result = run(["valgrind", "--tool=callgrind", "--vgdb=no", "--callgrind-out-file=/dev/null",
                  "--toggle-collect=*parse_once*", "--toggle-collect=*serialise_once*", *command, "once"])
    return int(re.search(rb"Collected : (\d+)", result.stderr).group(1))


def measure_bplist(build, work, python):
    drivers = {
        "tool": [os.path.join(build, "bench", "bplist_driver")],
        "libplist": [os.path.join(build, "bench", "libplist_driver")],
        "plistlib": [python, os.path.join(HERE, "plistlib_driver.py")],
    }
    rows = []
    for size in SIZES:
        data, _ = envelope_of_size(size)
        path = os.path.join(work, "envelope-%d.plist" % size)
        with open(path, "wb") as handle:
            handle.write(data)
        print("bench: bplist %d bytes" % len(data), file=sys.stderr)
        row = {"size": size, "bytes": len(data)}
        for operation in ("read", "write"):
            for name, command in drivers.items():
                row[(name, operation)] = driver_result(command + [operation, path])
            row[("tool", operation)]["instructions"] = operation_instructions(drivers["tool"] + [operation, path])
        rows.append(row)
    return rows


def growth_exponent(rows, operation, measure):
    """How the tool's `measure` grows with size from 64 KiB to 1 MiB: 1
    when linear, 2 when quadratic."""
    first = next(row for row in rows if row["size"] == 64 << 10)
    last = rows[-1]
    growth = last[("tool", operation)][measure] / first[("tool", operation)][measure]
    return math.log(growth) / math.log(last["bytes"] / first["bytes"])


# ------------------------------------------------------------ load_backup

def measure_load_backup(sandbox, build, work):
    tool = os.path.join(build, "ovrik-dnsctl")
    driver = os.path.join(build, "bench", "load_backup_driver")
    runner = os.path.join(build, "bench", "pair_runner")
    results = {}
    cases = (("1 KiB", 1 << 10, large_original), ("1 MiB", BACKUP_LIMIT, large_original),
             ("1 MiB of long match domains", BACKUP_LIMIT, match_domains_original))
    for index, (label, size, shape) in enumerate(cases):
        data, original = envelope_of_size(size, shape)
        directory = os.path.join(work, "state-%d" % index)
        os.makedirs(directory, mode=0o700)
        path = os.path.join(directory, "dns-original.plist")
        with open(path, "wb") as handle:
            handle.write(data)
        os.chown(path, 0, 0)
        os.chmod(path, 0o600)
        result = driver_result([driver, directory])
        result["bytes"] = len(data)
        result["tool_rss_kb"] = tool_restore_rss(sandbox, tool, runner, data, original)
        results[label] = result
    return results


def tool_restore_rss(sandbox, tool, runner, backup, original):
    """Peak resident memory of a whole `restore` run that finds the
    original in force: the backup loaded, the store read and compared."""
    with sandbox.Sandbox() as box:
        box.make_proper_tree()
        box.make_file(BACKUP.lstrip("/"), backup, mode=0o600)
        os.makedirs(box.path(SAVED))
        with open(box.path(SAVED + "/original.plist"), "wb") as handle:
            handle.write(plistlib.dumps(original, fmt=plistlib.FMT_BINARY, sort_keys=False))
        if box.run([sandbox.DYNSTORE, "set", KEY, SAVED + "/original.plist"]).status != 0:
            sys.exit("bench: could not store the large original")
        result = box.run([runner, "pairs", "5", "0", "", "--", tool, "restore", "--", tool, "restore"], timeout=600)
        if result.status != 0:
            sys.exit("bench: restore with a large backup failed: %r" % result)
        return median([int(line.split()[2]) for line in result.stdout.decode().splitlines()])


# ------------------------------------------------------ micro-benchmarks

def measure_micro(build):
    print("bench: micro-benchmarks", file=sys.stderr)
    output = run([os.path.join(build, "bench", "micro_benchmarks"), "--benchmark_format=json",
                  "--benchmark_min_time=0.2"]).stdout
    return [{"name": entry["name"], "cpu_ns": entry["cpu_time"] * {"ns": 1, "us": 1e3, "ms": 1e6}[entry["time_unit"]],
             "items": entry.get("items_per_second", 0), "bytes": entry.get("bytes_per_second", 0)}
            for entry in json.loads(output)["benchmarks"]]


# ---------------------------------------------------------------- report

def verdict(met):
    return "met" if met else "**missed**"


def report(info, commands, bplist, backup, micro, pairs):
    lines = []
    add = lines.append
    add("# Benchmark results")
    add("")
    add("Written by `bench/run`; numbers from one run on this machine. Targets are ratios within that run.")
    add("")
    add("| | |")
    add("|---|---|")
    add("| date | %s |" % info["date"])
    add("| machine | %s CPUs, %s |" % (info["nproc"], info["cpu"]))
    add("| kernel | %s |" % info["kernel"])
    add("| compiler | %s |" % info["compiler"])
    add("| load average (start, end) | %s; %s |" % (info["load"], info["load_end"]))
    add("")
    add("## Commands against the floor")
    add("")
    add("Instructions: callgrind's total for the whole process, start-up included, median of %d runs. "
        "Wall time: %d alternating tool/floor pairs after 5 unrecorded ones, state put back and synced "
        "before every run; the ratio is the median of the pairs' ratios (interquartile range beside it). "
        "Targets: instructions at most %.2f times the floor's, wall time at most %.2f times."
        % (info["repeats"], pairs, TARGETS["instructions"], TARGETS["wall"]))
    add("")
    add("| command | scenario | tool instr. | floor instr. | ratio | | tool ms | floor ms | ratio (IQR) | |")
    add("|---|---|--:|--:|--:|---|--:|--:|--:|---|")
    for row in commands:
        add("| %s | %s | %d | %d | %.3f | %s | %.3f | %.3f | %.3f (%.2f–%.2f) | %s |" % (
            row["name"], SCENARIO_NOTES[row["name"]], row["tool_ir"], row["floor_ir"], row["ir_ratio"],
            verdict(row["ir_ratio"] <= TARGETS["instructions"]), row["tool_ms"], row["floor_ms"], row["wall_ratio"],
            row["wall_iqr"][0], row["wall_iqr"][1], verdict(row["wall_ratio"] <= TARGETS["wall"])))
    add("")
    add("## Binary property lists")
    add("")
    add("Envelopes written by plistlib around a large original DNS dictionary (split-DNS resolvers: "
        "addresses, port, order and match domain each). Throughput: MB/s of the envelope's bytes in CPU "
        "time, median of 9 batches; instructions: the tool's, of one operation, under callgrind; peak: "
        "KiB that one operation adds to the process's resident high-water mark. A read is the parse and "
        "the release of its value; the writers write the value their own reader made of the same file.")
    for operation in ("read", "write"):
        add("")
        add("| %s | bytes | tool MB/s | libplist MB/s | plistlib MB/s | tool / libplist | tool / plistlib "
            "| tool instr. / byte | tool peak KiB | libplist peak KiB | plistlib peak KiB |" % operation)
        add("|---|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|")
        for row in bplist:
            speed = {name: row["bytes"] / row[(name, operation)]["ns"] * 1e3 for name in ("tool", "libplist", "plistlib")}
            add("| %s | %d | %.1f | %.1f | %.1f | %.2f | %.2f | %.1f | %d | %d | %d |" % (
                human(row["size"]), row["bytes"], speed["tool"], speed["libplist"], speed["plistlib"],
                speed["tool"] / speed["libplist"], speed["tool"] / speed["plistlib"],
                row[("tool", operation)]["instructions"] / row["bytes"],
                row[("tool", operation)]["peak_kb"], row[("libplist", operation)]["peak_kb"],
                row[("plistlib", operation)]["peak_kb"]))
    last = bplist[-1]
    vs_libplist = last[("libplist", "read")]["ns"] / last[("tool", "read")]["ns"]
    vs_plistlib = last[("plistlib", "read")]["ns"] / last[("tool", "read")]["ns"]
    read_exponent = growth_exponent(bplist, "read", "instructions")
    write_exponent = growth_exponent(bplist, "write", "instructions")
    add("")
    add("| reader target | measured | target | |")
    add("|---|--:|--:|---|")
    add("| throughput against libplist, 1 MiB | %.2f | at least %.1f | %s |" % (
        vs_libplist, TARGETS["reader_vs_libplist"], verdict(vs_libplist >= TARGETS["reader_vs_libplist"])))
    add("| throughput against plistlib, 1 MiB | %.2f | at least %.1f | %s |" % (
        vs_plistlib, TARGETS["reader_vs_plistlib"], verdict(vs_plistlib >= TARGETS["reader_vs_plistlib"])))
    add("| reader's instructions, growth exponent 64 KiB to 1 MiB | %.3f | at most %.2f | %s |" % (
        read_exponent, TARGETS["linearity_exponent"], verdict(read_exponent <= TARGETS["linearity_exponent"])))
    add("| writer's instructions, growth exponent 64 KiB to 1 MiB | %.3f | at most %.2f | %s |" % (
        write_exponent, TARGETS["linearity_exponent"], verdict(write_exponent <= TARGETS["linearity_exponent"])))
    add("")
    add("CPU time grows with exponents %.3f (read) and %.3f (write) over the same range: above the "
        "instructions' because a 1 MiB envelope's values no longer fit the caches."
        % (growth_exponent(bplist, "read", "ns"), growth_exponent(bplist, "write", "ns")))
    add("")
    add("## load_backup")
    add("")
    add("`load_backup` alone (bench/drivers/load_backup_driver): CPU time per load (median of 9 batches) and "
        "the KiB that one load adds to the resident high-water mark. The tool's whole `restore` run finding "
        "the original in force (backup loaded, store read, compared): its peak resident set. The targets are "
        "judged on the first two rows, the envelopes of the table above; the third shows a backup of the same "
        "size made of fewer, longer values (17 000 match domains of 50 characters).")
    add("")
    add("| backup | bytes | load time µs | load peak KiB | whole `restore` peak KiB |")
    add("|---|--:|--:|--:|--:|")
    for label, row in backup.items():
        add("| %s | %d | %.1f | %d | %d |" % (label, row["bytes"], row["ns"] / 1e3, row["peak_kb"], row["tool_rss_kb"]))
    small, large = backup["1 KiB"], backup["1 MiB"]
    load_delta = large["peak_kb"] - small["peak_kb"]
    run_delta = large["tool_rss_kb"] - small["tool_rss_kb"]
    add("")
    add("| memory target | measured KiB | target KiB | |")
    add("|---|--:|--:|---|")
    add("| load_backup, 1 MiB above 1 KiB | %d | at most %d | %s |" % (
        load_delta, TARGETS["memory_kib"], verdict(load_delta <= TARGETS["memory_kib"])))
    add("| whole `restore` run, 1 MiB above 1 KiB | %d | at most %d | %s |" % (
        run_delta, TARGETS["memory_kib"], verdict(run_delta <= TARGETS["memory_kib"])))
    add("")
    add("## Micro-benchmarks")
    add("")
    add("bench/micro (Google Benchmark), CPU time per iteration; the argument is the number of resolvers "
        "in the DNS dictionary. Time per item that rises with the argument is a step that stopped being linear "
        "(or, from 4096 on, a value that no longer fits the caches).")
    add("")
    add("| benchmark | CPU µs | items/s | MB/s |")
    add("|---|--:|--:|--:|")
    for entry in micro:
        add("| %s | %.1f | %.0f | %s |" % (entry["name"], entry["cpu_ns"] / 1e3, entry["items"],
                                         "%.1f" % (entry["bytes"] / 1e6) if entry["bytes"] else ""))
    add("")
    add("Method, what the floor is, and what was found and changed: `bench/README.md`.")
    return "\n".join(lines) + "\n"


def human(size):
    return "%d KiB" % (size >> 10) if size < 1 << 20 else "%d MiB" % (size >> 20)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", required=True, help="release build directory configured with OVRIK_BENCH=ON")
    parser.add_argument("--pairs", type=int, default=200)
    parser.add_argument("--repeats", type=int, default=3, help="callgrind runs per program and command")
    parser.add_argument("--only", choices=("commands", "bplist", "backup", "micro"), action="append")
    parser.add_argument("--output", default=os.path.join(HERE, "RESULTS.md"))
    options = parser.parse_args()
    build = os.path.abspath(options.build)
    os.environ["OVRIK_BUILD_DIR"] = build
    sys.path.insert(0, os.path.join(SOURCE, "tests", "blackbox"))
    import sandbox  # noqa: E402  (reads OVRIK_BUILD_DIR when imported)

    info = machine()
    info["repeats"] = options.repeats
    parts = options.only or ["commands", "bplist", "backup", "micro"]
    work = tempfile.mkdtemp(prefix="ovrik-bench-")
    try:
        commands = measure_commands(sandbox, build, options.pairs, options.repeats) if "commands" in parts else []
        bplist = measure_bplist(build, work, sys.executable) if "bplist" in parts else []
        backup = measure_load_backup(sandbox, build, work) if "backup" in parts else {}
        micro = measure_micro(build) if "micro" in parts else []
    finally:
        shutil.rmtree(work, ignore_errors=True)
    info["load_end"] = load_average()
    if options.only:
        print(commands, bplist, backup, micro)
        return
    text = report(info, commands, bplist, backup, micro, options.pairs)
    with open(options.output, "w") as handle:
        handle.write(text)
    print(text)


if __name__ == "__main__":
    main()
