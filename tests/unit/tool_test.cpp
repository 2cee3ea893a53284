#include "tool_test.h"

#include <vector>

cf_ref<CFStringRef> make_string(const char *text) {
    return cf_ref<CFStringRef>::adopt(CFStringCreateWithCString(kCFAllocatorDefault, text, kCFStringEncodingUTF8));
}

cf_ref<CFNumberRef> make_int(long long value, CFNumberType type) {
    int as_int = static_cast<int>(value);
    const void *slot = type == kCFNumberIntType ? static_cast<const void *>(&as_int) : &value;
    return cf_ref<CFNumberRef>::adopt(CFNumberCreate(kCFAllocatorDefault, type, slot));
}

cf_ref<CFDictionaryRef> make_dns(std::initializer_list<const char *> addresses, long long order) {
    auto array = cf_ref<CFMutableArrayRef>::adopt(CFArrayCreateMutable(kCFAllocatorDefault, 0, &kCFTypeArrayCallBacks));
    for (const char *address : addresses)
        CFArrayAppendValue(array.get(), make_string(address).get());
    auto dns = cf_ref<CFMutableDictionaryRef>::adopt(CFDictionaryCreateMutable(
        kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
    CFDictionarySetValue(dns.get(), CFSTR("ServerAddresses"), array.get());
    CFDictionarySetValue(dns.get(), CFSTR("SearchOrder"), make_int(order, kCFNumberLongLongType).get());
    return cf_ref<CFDictionaryRef>::adopt(dns.release());
}

cf_ref<CFDictionaryRef> with_entry(CFDictionaryRef dictionary, const char *key, CFTypeRef value) {
    auto copy = cf_ref<CFMutableDictionaryRef>::adopt(CFDictionaryCreateMutable(
        kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
    CFIndex count = CFDictionaryGetCount(dictionary);
    std::vector<const void *> keys(static_cast<size_t>(count)), values(static_cast<size_t>(count));
    CFDictionaryGetKeysAndValues(dictionary, keys.data(), values.data());
    for (CFIndex i = 0; i < count; ++i)
        CFDictionarySetValue(copy.get(), keys[static_cast<size_t>(i)], values[static_cast<size_t>(i)]);
    auto name = make_string(key);
    if (value)
        CFDictionarySetValue(copy.get(), name.get(), value);
    else
        CFDictionaryRemoveValue(copy.get(), name.get());
    return cf_ref<CFDictionaryRef>::adopt(copy.release());
}
