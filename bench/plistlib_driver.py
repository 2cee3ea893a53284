"""Python's plistlib under the drivers' common protocol (see
drivers/measure.h), in CPU time:  plistlib_driver.py read|write FILE"""

import plistlib
import sys
import time

BATCHES = 9
BATCH_NS = 20e6


def maxrss_kb():
    """The resident high-water mark, as the C drivers read it."""
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return -1


def main():
    mode, path = sys.argv[1], sys.argv[2]
    with open(path, "rb") as handle:
        data = handle.read()
    if mode == "read":
        def op():
            plistlib.loads(data, fmt=plistlib.FMT_BINARY)
    else:
        value = plistlib.loads(data, fmt=plistlib.FMT_BINARY)
        del data

        def op():
            plistlib.dumps(value, fmt=plistlib.FMT_BINARY, sort_keys=False)
    before = maxrss_kb()
    op()
    peak_kb = maxrss_kb() - before
    start = time.thread_time_ns()
    op()
    per_batch = int(BATCH_NS / max(time.thread_time_ns() - start, 1)) + 1
    samples = []
    for _ in range(BATCHES):
        start = time.thread_time_ns()
        for _ in range(per_batch):
            op()
        samples.append((time.thread_time_ns() - start) / per_batch)
    samples.sort()
    print("%.0f %d" % (samples[BATCHES // 2], peak_kb))


if __name__ == "__main__":
    main()
