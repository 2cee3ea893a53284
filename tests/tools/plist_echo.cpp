// Test driver: reads a binary property list on standard input, parses it
// with our reader and writes it back with our writer on standard output,
// binary by default or XML with --xml. With --built it reads nothing and
// writes a fixed value built through the calls the tool uses, which the
// differential tests compare with the value Python expects.
//
// Before writing, it also checks what the differential tests cannot see
// from outside: that our own binary output is laid out as CoreFoundation's
// reader requires (plistlib reads layouts that reader refuses) and parses
// back to an equal value, as the fuzz targets judge a round trip, and that
// every value it made was freed.
//
// Exit status: 0 written; 1 the input was rejected; 2 usage or I/O error;
// 3 the written form did not serialise, broke the layout rule, or did not
// re-parse or compare equal; 4 a value was leaked.
#include "platform/frameworks.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "tests/fuzz/bplist_trailer_check.h"
#include "tests/fuzz/round_trip_equal.h"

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

// Serialises `value` in `format`; when binary, also holds the result to
// the layout rule, parses it and compares it with `value`. None when any
// step fails, with the broken rule on standard error.
CFDataRef serialise_checked(CFPropertyListRef value, CFPropertyListFormat format) {
    CFDataRef out = CFPropertyListCreateData(kCFAllocatorDefault, value, format, 0, nullptr);
    if (!out || format != kCFPropertyListBinaryFormat_v1_0)
        return out;
    if (const char *fault = bplist_trailer_fault(CFDataGetBytePtr(out), static_cast<size_t>(CFDataGetLength(out)))) {
        fprintf(stderr, "plist_echo: written document breaks the layout rule: %s\n", fault);
        CFRelease(out);
        return nullptr;
    }
    CFPropertyListRef again = CFPropertyListCreateWithData(kCFAllocatorDefault, out, kCFPropertyListImmutable,
                                                           nullptr, nullptr);
    bool same = again && same_after_round_trip(value, again) && same_after_round_trip(again, value);
    if (again)
        CFRelease(again);
    if (!same) {
        CFRelease(out);
        return nullptr;
    }
    return out;
}

void add(CFMutableArrayRef array, CFTypeRef owned) {
    CFArrayAppendValue(array, owned);
    CFRelease(owned);
}

template <typename T>
void add_number(CFMutableArrayRef array, CFNumberType type, T value) {
    add(array, CFNumberCreate(kCFAllocatorDefault, type, &value));
}

CFStringRef utf8(const char *text) { return CFStringCreateWithCString(kCFAllocatorDefault, text, kCFStringEncodingUTF8); }

// Mirrors BUILT_VALUE in tests/blackbox/test_bplist_plistlib.py.
CFPropertyListRef build_value() {
    CFMutableArrayRef numbers = CFArrayCreateMutable(kCFAllocatorDefault, 0, &kCFTypeArrayCallBacks);
    add_number<int>(numbers, kCFNumberIntType, 5000);
    add_number<int8_t>(numbers, kCFNumberSInt8Type, -128);
    add_number<int16_t>(numbers, kCFNumberSInt16Type, 32767);
    add_number<int32_t>(numbers, kCFNumberSInt32Type, INT32_MIN);
    add_number<int64_t>(numbers, kCFNumberSInt64Type, INT64_MAX);
    add_number<long long>(numbers, kCFNumberLongLongType, -4294967296LL);
    add_number<float>(numbers, kCFNumberFloat32Type, 0.5f);
    add_number<double>(numbers, kCFNumberDoubleType, -1e-300);
    CFMutableArrayRef strings = CFArrayCreateMutable(kCFAllocatorDefault, 0, &kCFTypeArrayCallBacks);
    add(strings, utf8(""));
    add(strings, utf8("caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x8e\x89"));
    add(strings, CFStringCreateWithFormat(kCFAllocatorDefault, nullptr, CFSTR("Setup:/Network/Service/%@/DNS"),
                                          CFSTR("6F1A2B3C-4D5E-6F70-8192-A3B4C5D6E7F8")));
    CFMutableDictionaryRef root = CFDictionaryCreateMutable(kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks,
                                                            &kCFTypeDictionaryValueCallBacks);
    CFDictionarySetValue(root, CFSTR("Numbers"), numbers);
    CFDictionarySetValue(root, CFSTR("Strings"), strings);
    CFDictionarySetValue(root, CFSTR("True"), kCFBooleanTrue);
    CFDictionarySetValue(root, CFSTR("False"), kCFBooleanFalse);
    CFDictionarySetValue(root, CFSTR("Removed"), kCFBooleanFalse);
    CFDictionaryRemoveValue(root, CFSTR("Removed"));
    const uint8_t bytes[] = {0, 1, 254, 255};
    CFDataRef data = CFDataCreate(kCFAllocatorDefault, bytes, sizeof bytes);
    CFDictionarySetValue(root, CFSTR("Data"), data);
    CFDateRef date = CFDateCreate(kCFAllocatorDefault, 600000000.5);
    CFDictionarySetValue(root, CFSTR("Date"), date);
    CFMutableDictionaryRef empty = CFDictionaryCreateMutable(kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks,
                                                             &kCFTypeDictionaryValueCallBacks);
    CFDictionarySetValue(root, CFSTR("Empty"), empty);
    // The same array under two keys: written once, read back twice.
    CFDictionarySetValue(root, CFSTR("SameNumbers"), numbers);
    CFRelease(numbers);
    CFRelease(strings);
    CFRelease(data);
    CFRelease(date);
    CFRelease(empty);
    return root;
}

int write_built() {
    CFPropertyListRef value = build_value();
    CFDataRef out = serialise_checked(value, kCFPropertyListBinaryFormat_v1_0);
    CFRelease(value);
    if (!out)
        return 3;
    bool written = write_all(1, CFDataGetBytePtr(out), static_cast<size_t>(CFDataGetLength(out)));
    CFRelease(out);
    return written ? 0 : 2;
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
    int status;
    if (argc == 1) {
        status = echo(kCFPropertyListBinaryFormat_v1_0);
    } else if (argc == 2 && strcmp(argv[1], "--xml") == 0) {
        status = echo(kCFPropertyListXMLFormat_v1_0);
    } else if (argc == 2 && strcmp(argv[1], "--built") == 0) {
        status = write_built();
    } else {
        fputs("usage: plist_echo [--xml] < bplist > plist\n       plist_echo --built > bplist\n", stderr);
        return 2;
    }
    if (status != 2 && ovrik_cf_live_values() != 0)
        return 4;
    return status;
}
