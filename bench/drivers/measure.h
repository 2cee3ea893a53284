/* What the drivers share, so that the tool, libplist and plistlib are
 * measured alike: one driver process per file and operation, the peak
 * memory of the first operation, then the median of timed batches in CPU
 * time, which a busy machine disturbs far less than the wall clock.
 * (bench/plistlib_driver.py does the same in Python.) */
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static inline uint64_t measure_now_ns(void) {
    struct timespec now;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return (uint64_t)now.tv_sec * 1000000000u + (uint64_t)now.tv_nsec;
}

/* The resident high-water mark of this process's memory, in KiB. Not
 * getrusage's ru_maxrss: that one keeps the peak of whatever process
 * exec'd the driver (a Python parent's, often larger than anything here). */
static inline long measure_maxrss_kb(void) {
    FILE *status = fopen("/proc/self/status", "r");
    char line[256];
    long kb = -1;
    while (status && fgets(line, sizeof line, status))
        if (strncmp(line, "VmHWM:", 6) == 0)
            kb = atol(line + 6);
    if (status)
        fclose(status);
    return kb;
}

static inline int measure_compare(const void *a, const void *b) {
    double x = *(const double *)a, y = *(const double *)b;
    return (x > y) - (x < y);
}

enum { measure_batches = 9 };
/* Long enough for the clock, short enough for 1 KiB to 1 MiB in seconds. */
static const double measure_batch_ns = 20e6;

/* Runs op once for its peak memory above what the process held before
 * (the high-water mark, so whatever op frees again still counts), then in
 * batches sized to measure_batch_ns, and prints "NS_PER_OP PEAK_KB".
 * With `once`, op runs once and nothing is printed: for counting its
 * instructions under callgrind. op returns 0 on failure, which ends the
 * driver with status 1. */
static inline int measure_and_report(int (*op)(void *), void *context, int once) {
    long before = measure_maxrss_kb();
    if (!op(context))
        return 1;
    if (once)
        return 0;
    long peak_kb = measure_maxrss_kb() - before;

    uint64_t start = measure_now_ns();
    if (!op(context))
        return 1;
    double single = (double)(measure_now_ns() - start);
    long per_batch = single > 0 ? (long)(measure_batch_ns / single) + 1 : 1000;
    double samples[measure_batches];
    for (int b = 0; b < measure_batches; b++) {
        start = measure_now_ns();
        for (long i = 0; i < per_batch; i++)
            if (!op(context))
                return 1;
        samples[b] = (double)(measure_now_ns() - start) / (double)per_batch;
    }
    qsort(samples, measure_batches, sizeof samples[0], measure_compare);
    printf("%.0f %ld\n", samples[measure_batches / 2], peak_kb);
    return 0;
}

/* The whole of PATH in a new malloc'd buffer; NULL on failure. */
static inline unsigned char *measure_read_file(const char *path, size_t *length) {
    FILE *file = fopen(path, "rb");
    if (!file)
        return NULL;
    fseek(file, 0, SEEK_END);
    long size = ftell(file);
    fseek(file, 0, SEEK_SET);
    unsigned char *bytes = (unsigned char *)malloc(size > 0 ? (size_t)size : 1);
    if (!bytes || fread(bytes, 1, (size_t)size, file) != (size_t)size) {
        fclose(file);
        free(bytes);
        return NULL;
    }
    fclose(file);
    *length = (size_t)size;
    return bytes;
}
