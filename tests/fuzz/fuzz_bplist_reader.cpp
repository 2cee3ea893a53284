// libFuzzer target for the binary property-list reader. Any input must be
// handled without a crash, a hang or unbounded memory (the sanitizers and
// libFuzzer's limits watch those); beyond that, whatever parses must write
// out in the layout CoreFoundation's reader accepts and parse back to a
// deep-equal value, and every value made must be freed.
#include "bplist_trailer_check.h"
#include "platform/frameworks.h"
#include "round_trip_equal.h"

#include <stdio.h>
#include <stdlib.h>

#include <unordered_map>
#include <vector>

namespace {

// The XML form writes a shared value out at each use, so a small document
// can stand for a text of many megabytes. That is bounded inside the
// writer; here it would only slow every run down, so the XML form is tried
// on values of at most this many nodes once expanded.
constexpr double xml_node_limit = 20000;

[[noreturn]] void fail(const char *what) {
    fprintf(stderr, "fuzz_bplist_reader: %s\n", what);
    abort();
}

CFPropertyListRef parse(const uint8_t *bytes, size_t length) {
    CFDataRef data = CFDataCreate(kCFAllocatorDefault, bytes, static_cast<CFIndex>(length));
    if (!data)
        fail("could not make a data value");
    CFPropertyListRef value =
        CFPropertyListCreateWithData(kCFAllocatorDefault, data, kCFPropertyListImmutable, nullptr, nullptr);
    CFRelease(data);
    return value;
}

// Nodes of `value` written out as a tree, each shared container counted
// at each use; memoised so that shared values cost one visit.
double expanded_nodes(CFTypeRef value, std::unordered_map<CFTypeRef, double> &known) {
    auto found = known.find(value);
    if (found != known.end())
        return found->second;
    double nodes = 1;
    if (CFGetTypeID(value) == CFArrayGetTypeID()) {
        CFArrayRef array = static_cast<CFArrayRef>(value);
        for (CFIndex i = 0; i < CFArrayGetCount(array); i++)
            nodes += expanded_nodes(CFArrayGetValueAtIndex(array, i), known);
    } else if (CFGetTypeID(value) == CFDictionaryGetTypeID()) {
        CFDictionaryRef dictionary = static_cast<CFDictionaryRef>(value);
        std::vector<const void *> values(CFDictionaryGetCount(dictionary));
        CFDictionaryGetKeysAndValues(dictionary, nullptr, values.data());
        for (const void *item : values)
            nodes += 1 + expanded_nodes(item, known);
    }
    known[value] = nodes;
    return nodes;
}

void check_round_trip(CFPropertyListRef value) {
    CFDataRef written =
        CFPropertyListCreateData(kCFAllocatorDefault, value, kCFPropertyListBinaryFormat_v1_0, 0, nullptr);
    if (!written)
        fail("a parsed value did not serialise");
    const char *fault = bplist_trailer_fault(CFDataGetBytePtr(written), static_cast<size_t>(CFDataGetLength(written)));
    if (fault)
        fail(fault);
    CFPropertyListRef again = parse(CFDataGetBytePtr(written), static_cast<size_t>(CFDataGetLength(written)));
    CFRelease(written);
    if (!again)
        fail("our own output did not parse");
    if (!same_after_round_trip(value, again) || !same_after_round_trip(again, value))
        fail("the value changed through a write and a read");
    CFRelease(again);
    // The XML form may refuse some values (control characters), but must
    // not misbehave on any.
    std::unordered_map<CFTypeRef, double> known;
    if (expanded_nodes(value, known) > xml_node_limit)
        return;
    CFDataRef xml = CFPropertyListCreateData(kCFAllocatorDefault, value, kCFPropertyListXMLFormat_v1_0, 0, nullptr);
    if (xml)
        CFRelease(xml);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t length) {
    CFIndex live_before = ovrik_cf_live_values();
    CFPropertyListRef value = parse(bytes, length);
    if (value) {
        check_round_trip(value);
        CFRelease(value);
    }
    if (ovrik_cf_live_values() != live_before || live_before != 0)
        fail("property-list values leaked");
    return 0;
}
