// Telling a backup that the tool refuses from one that could not be read at
// the moment: the inspector advises moving a backup aside only for the first.
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "storage/backup_file.h"
#include "tool_test.h"

namespace {

// The text is 36 characters long, so SERVICE_ID_SIZE has to be at least 37 for the terminating NUL
// to fit; a smaller size would not compile.
constexpr char SERVICE[SERVICE_ID_SIZE] = "6F1A2B3C-4D5E-6F70-8192-A3B4C5D6E7F8";

// Supplies the bytes of an acceptable backup, from which the tests stage refused and unreadable
// ones.
class BackupReading : public state_directory_test {
public:
    std::string good_backup() {
        auto target = make_dns({"1.1.1.1", "9.9.9.9"});
        auto envelope = cf_ref<CFDictionaryRef>::adopt(create_backup_envelope(SERVICE, target.get(), nullptr));
        auto data = cf_ref<CFDataRef>::adopt(
            CFPropertyListCreateData(kCFAllocatorDefault, envelope.get(), kCFPropertyListBinaryFormat_v1_0, 0, nullptr));
        // The length is passed explicitly because a binary property list contains zero bytes, at
        // which a C string would end.
        return std::string(reinterpret_cast<const char *>(CFDataGetBytePtr(data.get())),
                           static_cast<size_t>(CFDataGetLength(data.get())));
    }
};

// Names one call's plan inside os_fault_plans by member pointer, so a table row can pick which
// call fails. A value-initialized fault has a null plan and injects nothing.
struct fault {
    fault_plan os_fault_plans::*plan;
    int error;
};

TEST_F(BackupReading, RefusalsAreToldFromPassingFailures) {
    const std::string good = good_backup();
    struct row {
        const char *what;
        std::string bytes; // staged as a root-private file unless empty and mode is 0
        // 0 means that no file is written at all, which is how the first row gets its ENOENT.
        mode_t mode;
        uid_t owner;
        fault failure;
        backup_reading expected;
        int expected_errno; // 0: not checked
    } rows[] = {
        {"no backup", "", 0, 0, {}, backup_reading::absent, ENOENT},
        {"good backup", good, 0600, 0, {}, backup_reading::valid, 0},
        {"mode 0644", good, 0644, 0, {}, backup_reading::unsafe, EPERM},
        {"owner 501", good, 0600, 501, {}, backup_reading::unsafe, EPERM},
        {"empty", "", 0600, 0, {}, backup_reading::malformed, EPERM},
        {"1048577 bytes", std::string(1048577, 'x'), 0600, 0, {}, backup_reading::malformed, EPERM},
        {"not a property list", "hello", 0600, 0, {}, backup_reading::malformed, 0},
        {"cut short", good.substr(0, good.size() - 1), 0600, 0, {}, backup_reading::malformed, 0},
        {"open: too many files", good, 0600, 0, {&os_fault_plans::openat, EMFILE}, backup_reading::failed, EMFILE},
        {"open: I/O error", good, 0600, 0, {&os_fault_plans::openat, EIO}, backup_reading::failed, EIO},
        {"open: no memory", good, 0600, 0, {&os_fault_plans::openat, ENOMEM}, backup_reading::failed, ENOMEM},
        {"fstat: I/O error", good, 0600, 0, {&os_fault_plans::fstat, EIO}, backup_reading::failed, EIO},
        {"read: I/O error", good, 0600, 0, {&os_fault_plans::read, EIO}, backup_reading::failed, EIO},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        clear_state_directory();
        // Faults are reset before the file is staged and armed only afterwards, so staging runs
        // with a plan that injects nothing.
        faults = os_fault_plans{};
        if (r.mode != 0)
            write_file("dns-original.plist", r.bytes, r.mode, r.owner);
        if (r.failure.plan != nullptr) {
            (faults.*r.failure.plan).fail_at = 1;
            (faults.*r.failure.plan).error = r.failure.error;
        }
        backup_envelope record{};
        // Cleared so that an errno left by staging cannot satisfy the check below.
        errno = 0;
        EXPECT_EQ(read_backup(&record), r.expected);
        if (r.expected_errno != 0) {
            EXPECT_EQ(errno, r.expected_errno);
        }
        // A refusal or failure must not leave a dictionary in the record that a caller could
        // mistake for a usable backup.
        if (r.expected != backup_reading::valid) {
            EXPECT_EQ(record.target_dns, nullptr);
        }
        // Runs for each row, so releasing has to cope with a record that read_backup did not fill.
        release_backup_envelope(&record);
    }
}

TEST_F(BackupReading, ALinkOrADirectoryInItsPlaceIsUnsafe) {
    // The link leads to the bytes of a good backup, so the contents give no reason to refuse it.
    write_file("real", good_backup());
    ASSERT_EQ(symlink("real", path("dns-original.plist").c_str()), 0);
    backup_envelope record{};
    EXPECT_EQ(read_backup(&record), backup_reading::unsafe);

    // The link has to go first, or mkdir would fail with EEXIST on the same name.
    clear_state_directory();
    ASSERT_EQ(mkdir(path("dns-original.plist").c_str(), 0600), 0);
    EXPECT_EQ(read_backup(&record), backup_reading::unsafe);
}

} // namespace
