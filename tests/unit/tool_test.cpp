/*
 * Gives each test a private state directory on disk and builds the property-list values that tests
 * compare or store. SetUp makes the temporary root, opens its state directory and publishes the
 * descriptor in the global state_directory_fd; TearDown undoes this in reverse and leaves the leak
 * check to the base class. An empty `root` marks a skipped test. The builders return owning
 * references, so values made in a test body are released before that check.
 */
#include "tool_test.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include <dirent.h>

#include "cli/state_directory.h"

void state_directory_test::SetUp() {
    // Skips before anything is created, so `root` stays empty and TearDown does nothing.
    if (geteuid() != 0)
        GTEST_SKIP() << "the tool trusts only files owned by root; run as root";
    tool_test::SetUp();
    // A writable array, because mkdtemp replaces the X's in place.
    char path_template[] = "/tmp/ovrik-test-XXXXXX";
    ASSERT_NE(mkdtemp(path_template), nullptr);
    root = path_template;
    directory = root + "/state";
    ASSERT_EQ(mkdir(directory.c_str(), 0700), 0);
    directory_fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(directory_fd, 0);
    // The same descriptor, not a duplicate: TearDown closes it once and resets the global.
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

std::vector<std::string> state_directory_test::entries() const {
    std::vector<std::string> names;
    DIR *dir = opendir(directory.c_str());
    // A directory that cannot be opened gives an empty list.
    while (struct dirent *entry = dir ? readdir(dir) : nullptr)
        if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..")
            names.push_back(entry->d_name);
    if (dir)
        closedir(dir);
    // readdir promises no order.
    std::sort(names.begin(), names.end());
    return names;
}

std::string state_directory_test::contents(const std::string &name) const {
    std::string text;
    int fd = open(path(name).c_str(), O_RDONLY);
    char buffer[65536];
    ssize_t got;
    // Appends by length, so zero bytes in binary files survive.
    while (fd >= 0 && (got = read(fd, buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<size_t>(got));
    if (fd >= 0)
        close(fd);
    return text;
}

void state_directory_test::write_file(const std::string &name, const std::string &bytes, mode_t mode, uid_t uid,
                                      gid_t gid) {
    int fd = open(path(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    // Owner before mode, since changing the owner may clear set-ID bits. fchmod then sets the
    // exact mode, whatever the umask.
    ASSERT_EQ(fchown(fd, uid, gid), 0);
    ASSERT_EQ(fchmod(fd, mode), 0);
    close(fd);
}

void state_directory_test::clear_state_directory() {
    // The second pattern takes hidden names but not "." or "..". The directory itself stays, so
    // the open descriptor remains valid.
    ASSERT_EQ(system(("rm -rf '" + directory + "'/* '" + directory + "'/.[!.]*").c_str()), 0);
}

cf_ref<CFStringRef> make_string(const char *text) {
    return cf_ref<CFStringRef>::adopt(CFStringCreateWithCString(kCFAllocatorDefault, text, kCFStringEncodingUTF8));
}

cf_ref<CFNumberRef> make_int(long long value, CFNumberType type) {
    int as_int = static_cast<int>(value);
    // CFNumberCreate reads as many bytes as TYPE says, so an int needs a slot of its own.
    const void *slot = type == kCFNumberIntType ? static_cast<const void *>(&as_int) : &value;
    return cf_ref<CFNumberRef>::adopt(CFNumberCreate(kCFAllocatorDefault, type, slot));
}

cf_ref<CFDictionaryRef> make_dns(std::initializer_list<const char *> addresses, long long order) {
    auto array = cf_ref<CFMutableArrayRef>::adopt(CFArrayCreateMutable(kCFAllocatorDefault, 0, &kCFTypeArrayCallBacks));
    // The array retains each string, so the temporary may go at once.
    for (const char *address : addresses)
        CFArrayAppendValue(array.get(), make_string(address).get());
    auto dns = cf_ref<CFMutableDictionaryRef>::adopt(CFDictionaryCreateMutable(
        kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
    CFDictionarySetValue(dns.get(), CFSTR("ServerAddresses"), array.get());
    CFDictionarySetValue(dns.get(), CFSTR("SearchOrder"), make_int(order, kCFNumberLongLongType).get());
    // Hands the one reference over to the immutable type without another retain.
    return cf_ref<CFDictionaryRef>::adopt(dns.release());
}

// Works on a copy; DICTIONARY itself is not changed.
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
