// Micro-benchmarks of the property-list substitute on large DNS
// dictionaries: the reader, the writer and deep equality, each over a
// range of sizes so that a step that stops being linear shows as a rising
// time per item.
#include <benchmark/benchmark.h>
#include <stdio.h>

#include "platform/cf_ref.h"

namespace {

CFStringRef make_string(const char *text) {
    return CFStringCreateWithCString(kCFAllocatorDefault, text, kCFStringEncodingUTF8);
}

void set_number(CFMutableDictionaryRef dictionary, const char *key, int value) {
    auto name = cf_ref<CFStringRef>::adopt(make_string(key));
    auto number = cf_ref<CFNumberRef>::adopt(CFNumberCreate(kCFAllocatorDefault, kCFNumberIntType, &value));
    CFDictionarySetValue(dictionary, name.get(), number.get());
}

void set_value(CFMutableDictionaryRef dictionary, const char *key, CFTypeRef value) {
    auto name = cf_ref<CFStringRef>::adopt(make_string(key));
    CFDictionarySetValue(dictionary, name.get(), value);
}

// One resolver of a split-DNS configuration: two addresses, a port, an
// order and a match domain.
cf_ref<CFDictionaryRef> make_resolver(int index) {
    auto resolver = cf_ref<CFMutableDictionaryRef>::adopt(
        CFDictionaryCreateMutable(kCFAllocatorDefault, 4, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
    auto addresses = cf_ref<CFMutableArrayRef>::adopt(CFArrayCreateMutable(kCFAllocatorDefault, 2, &kCFTypeArrayCallBacks));
    char text[64];
    for (int i = 1; i <= 2; i++) {
        snprintf(text, sizeof text, "10.%d.%d.%d", (index >> 8) & 255, index & 255, i);
        auto address = cf_ref<CFStringRef>::adopt(make_string(text));
        CFArrayAppendValue(addresses.get(), address.get());
    }
    set_value(resolver.get(), "ServerAddresses", addresses.get());
    set_number(resolver.get(), "ServerPort", 53);
    set_number(resolver.get(), "SearchOrder", index);
    snprintf(text, sizeof text, "zone-%06d.corp.example", index);
    auto domain = cf_ref<CFStringRef>::adopt(make_string(text));
    set_value(resolver.get(), "SupplementalMatchDomain", domain.get());
    return cf_ref<CFDictionaryRef>::adopt(resolver.release());
}

// A DNS dictionary with `count` resolvers under distinct keys, inserted
// in ascending or descending order.
cf_ref<CFDictionaryRef> make_dns_dictionary(int count, bool descending = false) {
    auto dns = cf_ref<CFMutableDictionaryRef>::adopt(CFDictionaryCreateMutable(
        kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
    char key[32];
    for (int n = 0; n < count; n++) {
        int i = descending ? count - 1 - n : n;
        snprintf(key, sizeof key, "Resolver-%06d", i);
        set_value(dns.get(), key, make_resolver(i).get());
    }
    return cf_ref<CFDictionaryRef>::adopt(dns.release());
}

cf_ref<CFDataRef> serialise(CFPropertyListRef value) {
    return cf_ref<CFDataRef>::adopt(
        CFPropertyListCreateData(kCFAllocatorDefault, value, kCFPropertyListBinaryFormat_v1_0, 0, nullptr));
}

cf_ref<CFPropertyListRef> parse(CFDataRef data) {
    return cf_ref<CFPropertyListRef>::adopt(
        CFPropertyListCreateWithData(kCFAllocatorDefault, data, kCFPropertyListImmutable, nullptr, nullptr));
}

void BM_bplist_read(benchmark::State &state) {
    auto data = serialise(make_dns_dictionary(static_cast<int>(state.range(0))).get());
    if (!data) {
        state.SkipWithError("could not serialise");
        return;
    }
    for (auto _ : state) {
        auto value = parse(data.get());
        benchmark::DoNotOptimize(value.get());
    }
    state.SetBytesProcessed(state.iterations() * CFDataGetLength(data.get()));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_bplist_write(benchmark::State &state) {
    // Parsed, as the tool writes it: the backup's original comes from the store.
    auto value = parse(serialise(make_dns_dictionary(static_cast<int>(state.range(0))).get()).get());
    CFIndex length = 0;
    for (auto _ : state) {
        auto data = serialise(value.get());
        length = data ? CFDataGetLength(data.get()) : 0;
        benchmark::DoNotOptimize(data.get());
    }
    state.SetBytesProcessed(state.iterations() * length);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// Two separately parsed copies, so that nothing is shared and every value
// is compared, with their keys in opposite orders.
void BM_cf_equal(benchmark::State &state) {
    int count = static_cast<int>(state.range(0));
    auto a = parse(serialise(make_dns_dictionary(count).get()).get());
    auto b = parse(serialise(make_dns_dictionary(count, true).get()).get());
    for (auto _ : state) {
        bool equal = CFEqual(a.get(), b.get());
        if (!equal)
            state.SkipWithError("copies differ");
        benchmark::DoNotOptimize(equal);
    }
    state.SetItemsProcessed(state.iterations() * count);
}

} // namespace

BENCHMARK(BM_bplist_read)->RangeMultiplier(8)->Range(8, 8 << 12);
BENCHMARK(BM_bplist_write)->RangeMultiplier(8)->Range(8, 8 << 12);
BENCHMARK(BM_cf_equal)->RangeMultiplier(8)->Range(8, 8 << 12);
