// What the tool tells its caller on standard error: one whole line per run at
// most, or the usage text instead. Failures to write are ignored: the exit
// status is the answer, the line only explains it.
#pragma once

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
