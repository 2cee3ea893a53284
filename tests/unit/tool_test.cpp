#include "tool_test.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "cli/state_directory.h"

void state_directory_test::SetUp() {
    if (geteuid() != 0)
        GTEST_SKIP() << "the tool trusts only files owned by root; run as root";
    tool_test::SetUp();
    char path_template[] = "/tmp/ovrik-test-XXXXXX";
    ASSERT_NE(mkdtemp(path_template), nullptr);
    root = path_template;
    directory = root + "/state";
    ASSERT_EQ(mkdir(directory.c_str(), 0700), 0);
    directory_fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(directory_fd, 0);
    state_directory_fd = directory_fd;
}

void state_directory_test::TearDown() {
    if (root.empty())
        return;
    close(directory_fd);
    state_directory_fd = -1;
    EXPECT_EQ(system(("rm -rf '" + root + "'").c_str()), 0);
    tool_test::TearDown();
}

void state_directory_test::clear_state_directory() {
    ASSERT_EQ(system(("rm -rf '" + directory + "'/* '" + directory + "'/.[!.]*").c_str()), 0);
}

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
