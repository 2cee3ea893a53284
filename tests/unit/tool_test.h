// Shared fixture and value builders for tests of the tool's own code.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include <sys/types.h>

#include "os_faults.h"
#include "platform/cf_ref.h"

// Stages system-call faults (os_fault_test) and checks that the test
// released every property-list value it, or the code under test, created.
class tool_test : public os_fault_test {
protected:
    void SetUp() override {
        os_fault_test::SetUp();
        live_before = ovrik_cf_live_values();
    }
    void TearDown() override {
        os_fault_test::TearDown();
        EXPECT_EQ(ovrik_cf_live_values(), live_before) << "property-list values leaked or freed twice";
    }
    CFIndex live_before = 0;
};

// A tool_test whose state directory is a fresh temporary one: ROOT is a new
// directory, DIRECTORY its "state" (mode 0700) and state_directory_fd is
// open on it. Skipped unless run as root, since the tool trusts only files
// owned by root. Everything is removed afterwards.
class state_directory_test : public tool_test {
public:
    void SetUp() override;
    void TearDown() override;
    std::string path(const std::string &name) const { return directory + "/" + name; }
    // The state directory's entries, sorted; a file's bytes ("" when absent).
    std::vector<std::string> entries() const;
    std::string contents(const std::string &name) const;
    // Writes NAME with BYTES, replacing it, then gives it owner and mode.
    void write_file(const std::string &name, const std::string &bytes, mode_t mode = 0600, uid_t uid = 0,
                    gid_t gid = 0);
    // Empties the state directory between the rows of a table.
    void clear_state_directory();

    std::string root;
    std::string directory;
    int directory_fd = -1;
};

cf_ref<CFStringRef> make_string(const char *text);
cf_ref<CFNumberRef> make_int(long long value, CFNumberType type = kCFNumberIntType);
// A DNS dictionary: ServerAddresses from ADDRESSES, SearchOrder ORDER.
cf_ref<CFDictionaryRef> make_dns(std::initializer_list<const char *> addresses, long long order = 5000);
// A copy of DICTIONARY with KEY set to VALUE, or removed when VALUE is none.
cf_ref<CFDictionaryRef> with_entry(CFDictionaryRef dictionary, const char *key, CFTypeRef value);
