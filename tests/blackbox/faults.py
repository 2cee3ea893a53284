"""System-call faults for black-box runs, injected by strace.

The production binary runs unchanged inside a Sandbox with strace as its
immediate parent. strace counts the invocations of each system call per
process, so "the Nth call of X" is stable between runs of the same command
on the same staged tree: record a normal run first, pick the call to break
from its trace, then inject into a fresh sandbox staged the same way.

Names are the kernel's, not the C library's: on x86-64 Linux lstat and fstat
arrive as newfstatat, open as openat, the exclusive rename as renameat2. The
full sync (F_FULLFSYNC) has no Linux system call; the tool goes straight to
fsync, so faults of the full sync show up as faults of that fsync.

Injection kills or fails a call before the kernel runs it: a killed run
never sees the effect of the call it died in.
"""

import os
import re
import uuid

import sandbox as sb

# -qq keeps strace's attach and exit notices off standard error, which then
# holds only what the tool wrote.
_STRACE = ("strace", "-f", "-qq")


class Call:
    """One system call of a recorded run. `ordinal` is its 1-based number
    among the calls of the same name in the same process, which is what an
    injection's when= counts."""

    def __init__(self, pid, name, args, result, ordinal):
        self.pid = pid
        self.name = name
        self.args = args
        self.result = result
        self.ordinal = ordinal

    @property
    def failed(self):
        return self.result.startswith("-1")

    @property
    def injected(self):
        """True when strace tampered with this call (record with injection)."""
        return self.result.endswith("(INJECTED)")

    def __repr__(self):
        return "%s#%d(%s) = %s" % (self.name, self.ordinal, self.args, self.result)


_LINE = re.compile(r"^(?:(\d+)\s+)?(\w+)\((.*)\)\s+=\s+(.*)$")


def parse_trace(text):
    """Calls in the order they were made, from strace -f output. Lines that
    are not whole calls (exits, signals, the final exit_group) are skipped."""
    calls = []
    counts = {}
    for line in text.splitlines():
        match = _LINE.match(line)
        if not match:
            continue
        pid = int(match.group(1) or 0)
        name = match.group(2)
        key = (pid, name)
        counts[key] = counts.get(key, 0) + 1
        calls.append(Call(pid, name, match.group(3), match.group(4), counts[key]))
    return calls


def record(box, args, program=None, wrapper=(), timeout=60, injection=None):
    """Run the program normally under strace and return (Result, [Call]).
    With `injection` (from injection()) the run is tampered with as by
    inject(), and the tampered calls are those whose `injected` is true."""
    name = "strace-%s.out" % uuid.uuid4().hex
    trace = ["-s", "4096", "-o", "/tmp/" + name]
    if injection:
        trace += ["-e", "inject=" + injection]
    result = box.run(_strace_command(args, program, wrapper, trace), timeout=timeout)
    host = box.path("tmp/" + name)
    with open(host, encoding="utf-8", errors="replace") as handle:
        calls = parse_trace(handle.read())
    os.unlink(host)
    return result, calls


def find_calls(calls, names, contains=None):
    """The calls with one of these names (a name or a collection) whose
    argument text contains `contains` (when given)."""
    if isinstance(names, str):
        names = (names,)
    return [call for call in calls
            if call.name in names and (contains is None or contains in call.args)]


def inject(box, args, syscall, when, error=None, signal=None, delay_exit=None, program=None,
           wrapper=(), timeout=60, delay_enter=None):
    """Run with strace tampering with invocations `when` (strace's syntax:
    "N", "A..B", "N+") of `syscall`: fail them with `error` (a name such as
    "EIO"), deliver `signal` (such as "KILL"), hold the process for
    `delay_exit` (such as "2s") after the call returned or for `delay_enter`
    before it runs, or a mix."""
    command = tamper_command(args, syscall, when, error, signal, delay_exit, program, wrapper,
                             delay_enter)
    return box.run(command, timeout=timeout)


def tamper_command(args, syscall, when, error=None, signal=None, delay_exit=None, program=None,
                   wrapper=(), delay_enter=None):
    """The command line of inject(), for runs started with Sandbox.popen."""
    options = ["-o", "/dev/null", "-e", "trace=" + syscall,
               "-e", "inject=" + injection(syscall, when, error, signal, delay_exit, delay_enter)]
    return _strace_command(args, program, wrapper, options)


def injection(syscall, when, error=None, signal=None, delay_exit=None, delay_enter=None):
    """strace's description of a tampering, as inject() takes it apart."""
    text = "%s:when=%s" % (syscall, when)
    if error:
        text += ":error=" + error
    if signal:
        text += ":signal=" + signal
    if delay_exit:
        text += ":delay_exit=" + delay_exit
    if delay_enter:
        text += ":delay_enter=" + delay_enter
    return text


def fail_nth(box, args, syscall, n, error="EIO", **kwargs):
    """The Nth call of `syscall` fails with `error`; all others run."""
    return inject(box, args, syscall, str(n), error=error, **kwargs)


def interrupt(box, args, syscall, times, first=1, **kwargs):
    """Calls first..first+times-1 of `syscall` fail with EINTR, as if a
    signal had arrived each time; the call after them runs."""
    last = first + times - 1
    when = str(first) if times == 1 else "%d..%d" % (first, last)
    return inject(box, args, syscall, when, error="EINTR", **kwargs)


def kill_at(box, args, syscall, n, **kwargs):
    """SIGKILL on entering the Nth call of `syscall`, before it takes effect."""
    return inject(box, args, syscall, str(n), signal="KILL", **kwargs)


def kill_after(box, args, calls, index, **kwargs):
    """SIGKILL right after calls[index] of a recorded run has taken effect,
    that is on entering the call that followed it. None when it was the last."""
    if index + 1 >= len(calls):
        return None
    following = calls[index + 1]
    return kill_at(box, args, following.name, following.ordinal, **kwargs)


# LeakSanitizer cannot work in a traced process and would fail the run at
# exit; leaks are the business of the untraced runs.
_UNDER_TRACE = ("env", "ASAN_OPTIONS=detect_leaks=0")


def _strace_command(args, program, wrapper, strace_options):
    program = program or sb.TOOL
    # The wrapper (setpriv) goes before strace: strace counts per process
    # across exec, so a wrapper traced by it would shift every count.
    return (list(wrapper) + list(_UNDER_TRACE) + list(_STRACE) + list(strace_options)
            + ["--", program] + list(args))
