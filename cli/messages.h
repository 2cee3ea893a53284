// What the tool tells its caller on standard error: one whole line per run at
// most, or the usage text instead. Failures to write are ignored: the exit
// status is the answer, the line only explains it.
#pragma once

#include <stddef.h>

// "ovrik-dnsctl: TEXT\n"
void report_message(const char *text);
// "ovrik-dnsctl: TEXT: STRERROR(errno)\n", errno read at the call.
void report_errno(const char *text);
// "ovrik-dnsctl: superseded: TEXT\n"
void report_superseded(const char *text);
// The eight-line usage text, as one write.
void print_usage();
// Writes all of TEXT to standard output (quarantine-backup's one line).
void print_output(const char *text);

// Writes all LENGTH bytes of DATA to FD, going on after interrupted and
// short writes. True when all were written; false with errno when the
// stream refused them. Every program here writes its lines through it.
bool write_fully(int fd, const void *data, size_t length);
