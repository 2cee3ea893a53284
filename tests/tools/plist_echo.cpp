// Test driver: reads a binary property list on standard input, parses it
// with our reader and writes it back with our writer on standard output,
// binary by default or XML with --xml.
//
// Before writing, it also checks what the differential tests cannot see
// from outside: that our own output parses back to a deep-equal value, and
// that every value it made was freed.
//
// Exit status: 0 written; 1 the input was rejected; 2 usage or I/O error;
// 3 the written form did not serialise, re-parse or compare equal; 4 a
// value was leaked.
#include "platform/frameworks.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace {

constexpr size_t input_limit = size_t(16) << 20;

bool read_all(int fd, uint8_t **bytes, size_t *length) {
    size_t capacity = 1 << 16;
    uint8_t *buffer = static_cast<uint8_t *>(malloc(capacity));
    size_t used = 0;
    for (;;) {
        if (!buffer || used > input_limit) {
            free(buffer);
            return false;
        }
        if (used == capacity) {
            capacity *= 2;
            uint8_t *grown = static_cast<uint8_t *>(realloc(buffer, capacity));
            if (!grown)
                free(buffer);
            buffer = grown;
            continue;
        }
        ssize_t got = read(fd, buffer + used, capacity - used);
        if (got < 0) {
            free(buffer);
            return false;
        }
        if (got == 0)
            break;
        used += static_cast<size_t>(got);
    }
    *bytes = buffer;
    *length = used;
    return true;
}

bool write_all(int fd, const uint8_t *bytes, size_t length) {
    while (length > 0) {
        ssize_t put = write(fd, bytes, length);
        if (put <= 0)
            return false;
        bytes += put;
        length -= static_cast<size_t>(put);
    }
    return true;
}

// Serialises `value` in `format`; when binary, also parses the result and
// compares it with `value`. None when any step fails.
CFDataRef serialise_checked(CFPropertyListRef value, CFPropertyListFormat format) {
    CFDataRef out = CFPropertyListCreateData(kCFAllocatorDefault, value, format, 0, nullptr);
    if (!out || format != kCFPropertyListBinaryFormat_v1_0)
        return out;
    CFPropertyListRef again = CFPropertyListCreateWithData(kCFAllocatorDefault, out, kCFPropertyListImmutable,
                                                           nullptr, nullptr);
    bool same = again && CFEqual(again, value);
    if (again)
        CFRelease(again);
    if (!same) {
        CFRelease(out);
        return nullptr;
    }
    return out;
}

int echo(CFPropertyListFormat format) {
    uint8_t *bytes;
    size_t length;
    if (!read_all(0, &bytes, &length))
        return 2;
    CFDataRef input = CFDataCreate(kCFAllocatorDefault, bytes, static_cast<CFIndex>(length));
    free(bytes);
    if (!input)
        return 2;
    CFPropertyListRef value =
        CFPropertyListCreateWithData(kCFAllocatorDefault, input, kCFPropertyListImmutable, nullptr, nullptr);
    CFRelease(input);
    if (!value)
        return 1;
    CFDataRef out = serialise_checked(value, format);
    CFRelease(value);
    if (!out)
        return 3;
    bool written = write_all(1, CFDataGetBytePtr(out), static_cast<size_t>(CFDataGetLength(out)));
    CFRelease(out);
    return written ? 0 : 2;
}

} // namespace

int main(int argc, char **argv) {
    CFPropertyListFormat format = kCFPropertyListBinaryFormat_v1_0;
    if (argc == 2 && strcmp(argv[1], "--xml") == 0) {
        format = kCFPropertyListXMLFormat_v1_0;
    } else if (argc != 1) {
        fputs("usage: plist_echo [--xml] < bplist > plist\n", stderr);
        return 2;
    }
    int status = echo(format);
    if (status != 2 && ovrik_cf_live_values() != 0)
        return 4;
    return status;
}
