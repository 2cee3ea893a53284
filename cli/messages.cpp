/*
 * Sends the tool's text straight to the standard descriptors, with no stdio buffer to flush at
 * exit. The report functions add the prefix and format through write_line into a fixed buffer; the
 * usage text and plain output go to write_fully as they are.
 */
#include "cli/messages.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

namespace {

constexpr char USAGE[] =
    "usage:\n"
    "  ovrik-dnsctl snapshot SERVICE-UUID DNS-IP [DNS-IP]\n"
    "  ovrik-dnsctl apply SERVICE-UUID DNS-IP [DNS-IP]\n"
    "  ovrik-dnsctl target-matches SERVICE-UUID DNS-IP [DNS-IP]\n"
    "  ovrik-dnsctl restore\n"
    "  ovrik-dnsctl discard-backup\n"
    "  ovrik-dnsctl quarantine-backup\n"
    "  ovrik-dnsctl sync-state active-session|dns|timezone\n";
static_assert(sizeof(USAGE) - 1 == 309, "the usage text is part of the interface");

// Formats one line and writes it in one call, so that lines of concurrent
// writers to the same stream never interleave.
__attribute__((format(printf, 1, 2))) void write_line(const char *format, ...) {
    char line[1024];
    va_list arguments;
    va_start(arguments, format);
    int length = vsnprintf(line, sizeof line, format, arguments);
    va_end(arguments);
    if (length < 0)
        return;
    // vsnprintf returns the length the whole text needs, not what it stored: for 1500 the length
    // becomes 1023, which keeps the write inside the buffer.
    if (static_cast<size_t>(length) >= sizeof line)
        length = sizeof line - 1;
    write_fully(STDERR_FILENO, line, static_cast<size_t>(length));
}

} // namespace

bool write_fully(int fd, const void *data, size_t length) {
    const char *next = static_cast<const char *>(data);
    while (length > 0) {
        ssize_t written = ::write(fd, next, length);
        if (written < 0 && errno == EINTR)
            continue;
        // Zero bytes written counts as failure too, since trying again might never end.
        if (written <= 0)
            return false;
        // After a short write of 100 out of 309 bytes, the next call starts at byte 100 with 209
        // left.
        next += written;
        length -= static_cast<size_t>(written);
    }
    return true;
}

void report_message(const char *text) { write_line("ovrik-dnsctl: %s\n", text); }

void report_errno(const char *text) {
    const char *cause = strerror(errno);
    write_line("ovrik-dnsctl: %s: %s\n", text, cause);
}

void report_superseded(const char *text) { write_line("ovrik-dnsctl: superseded: %s\n", text); }

void print_usage() { write_fully(STDERR_FILENO, USAGE, sizeof USAGE - 1); }

void print_output(const char *text) { write_fully(STDOUT_FILENO, text, strlen(text)); }
