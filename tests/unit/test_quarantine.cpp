// quarantine-backup where the clock, the random part or a failing call must
// be chosen: the exact name formed, taken names, and each failure after the
// backup passed its safety test.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cli/state_directory.h"
#include "storage/quarantine.h"
#include "tool_test.h"

namespace {

constexpr char BACKUP[] = "dns-original.plist";
// Success output is compared with this prefix as plain text, while the tests reach the files
// themselves through path().
constexpr char STATE_PATH[] = "/Library/Application Support/OVRIK VPN/state/";
constexpr char CONTENT[] = "any bytes at all";

// Filled by run(), so that a test can check the status and both streams of the same call, such as
// a failure that must leave standard output empty.
struct outcome {
    int status;
    std::string out;
    std::string err;
};

// The clock the run reads, and how often it read it.
struct timespec fake_now;
// SetUp sets this to zero. A value of 1 after several taken names shows that one reading served
// all the attempts.
int clock_readings;

int read_fake_clock(struct timespec *now) {
    ++clock_readings;
    *now = fake_now;
    return 0;
}

// Puts a backup and a fake clock in place before a test body runs, and keeps the former clock
// function so that a test can put it back.
class Quarantine : public state_directory_test {
public:
    void SetUp() override {
        state_directory_test::SetUp();
        // A skip inside the base SetUp ends that function alone, so it has to be checked here
        // before a file is written or the clock replaced.
        if (IsSkipped())
            return;
        write_file(BACKUP, CONTENT);
        fake_now = {1700000000, 123456789};
        clock_readings = 0;
        // Must be read before the next line overwrites the entry. The failure test puts it back,
        // because read_fake_clock always returns 0 and would bypass a staged clock error.
        system_clock = os.clock_realtime;
        os.clock_realtime = read_fake_clock;
    }

    // Calls the action once with both streams captured. Both captures are ended before returning,
    // because googletest does not allow a second capture of a stream while one is active.
    outcome run() {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        int status = action_quarantine_backup();
        std::string out = testing::internal::GetCapturedStdout();
        return {status, out, testing::internal::GetCapturedStderr()};
    }
    // Copies the values into the member first, because faults keeps a bare pointer and the
    // argument is often a temporary that dies with the call. Assigning a new plan to faults
    // replaces that pointer, so this has to be called again afterwards.
    void use_random_values(const std::vector<uint32_t> &values) {
        random_values = values;
        faults.random_values = random_values.data();
        faults.random_count = static_cast<int>(random_values.size());
    }
    // The backup was not touched: still under its name, with its content.
    void expect_backup_in_place() {
        EXPECT_EQ(contents(BACKUP), CONTENT);
    }

    int (*system_clock)(struct timespec *) = nullptr;
    std::vector<uint32_t> random_values;
};

// The name holds the seconds without padding, the nanoseconds padded to nine digits and the random
// part as eight lower-case hex digits: {1700000000, 5} with 0x1a gives
// 1700000000.000000005.0000001a.
TEST_F(Quarantine, NameCarriesTheClockReadingAndRandomPartInFixedWidths) {
    struct row {
        struct timespec now;
        uint32_t random;
        const char *name;
    } rows[] = {
        {{1700000000, 5}, 0x1a, "dns-original.quarantine.1700000000.000000005.0000001a.plist"},
        {{1700000000, 999999999}, 0xffffffff, "dns-original.quarantine.1700000000.999999999.ffffffff.plist"},
        {{0, 0}, 0, "dns-original.quarantine.0.000000000.00000000.plist"},
        // A clock set before 1970 still gives a valid, distinct name.
        {{-1, 500}, 0xabcdef12, "dns-original.quarantine.-1.000000500.abcdef12.plist"},
        {{253402300799, 10}, 0x80000000, "dns-original.quarantine.253402300799.000000010.80000000.plist"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        // A successful run moves the backup away, so from the second row on it has to be written
        // again; the first row uses the one from SetUp.
        if (access(path(BACKUP).c_str(), F_OK) != 0)
            write_file(BACKUP, CONTENT);
        fake_now = r.now;
        use_random_values({r.random});
        outcome result = run();
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.out, std::string(STATE_PATH) + r.name + "\n");
        EXPECT_EQ(contents(r.name), CONTENT);
        // The content under the new name and nothing under the old one show a move rather than a
        // copy.
        EXPECT_NE(access(path(BACKUP).c_str(), F_OK), 0);
    }
}

// The values 1 and 2 form the two taken names and 3 forms a free one, so the run has to end at
// 00000003 on its third attempt.
TEST_F(Quarantine, TakenNameGetsANewRandomPartWithTheSameTime) {
    // Taken by a file and by a directory: neither may be replaced.
    write_file("dns-original.quarantine.1700000000.123456789.00000001.plist", "earlier");
    ASSERT_EQ(mkdir(path("dns-original.quarantine.1700000000.123456789.00000002.plist").c_str(), 0700), 0);
    use_random_values({1, 2, 3});
    outcome result = run();
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, std::string(STATE_PATH) + "dns-original.quarantine.1700000000.123456789.00000003.plist\n");
    EXPECT_EQ(clock_readings, 1);
    EXPECT_EQ(contents("dns-original.quarantine.1700000000.123456789.00000001.plist"), "earlier");
    EXPECT_EQ(contents("dns-original.quarantine.1700000000.123456789.00000003.plist"), CONTENT);
}

// The limit is 32 attempts: the values 0 to 31 all meet a taken name, and the run must then stop
// with status 73 and leave the backup alone.
TEST_F(Quarantine, GivesUpAfterThirtyTwoTakenNames) {
    std::vector<uint32_t> values;
    for (uint32_t i = 0; i < 33; ++i)
        values.push_back(i);
    char name[128];
    for (uint32_t i = 0; i < 32; ++i) {
        // Has to match the name format of the action exactly, or the entry would not block its
        // attempt; i = 31 gives 0000001f.
        snprintf(name, sizeof name, "dns-original.quarantine.1700000000.123456789.%08x.plist", i);
        write_file(name, "taken");
    }
    // The 33rd value names a free entry: an extra attempt would succeed.
    use_random_values(values);
    outcome result = run();
    EXPECT_EQ(result.status, 73);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "ovrik-dnsctl: could not allocate a DNS quarantine name\n");
    EXPECT_EQ(faults.random_calls, 32);
    EXPECT_EQ(clock_readings, 1);
    // The 32 taken files and the backup: nothing was added, replaced by another name or removed.
    EXPECT_EQ(entries().size(), 33u);
    expect_backup_in_place();
}

// Makes the first call of one system function fail in each row. Failures up to and including the
// rename leave the backup under its name. A failed directory sync comes after the rename, so the
// run reports status 74 although the file has already moved.
TEST_F(Quarantine, EachFailureIsReportedWithItsCause) {
    struct row {
        const char *what;
        // A pointer to member lets the same loop stage the failure in whichever plan the row
        // picks.
        fault_plan os_fault_plans::*plan;
        int error;
        int status;
        // The part after the last colon is the C library's text for the error, in glibc's wording.
        const char *message;
        bool moved;
    } rows[] = {
        {"inspect", &os_fault_plans::fstatat, EIO, 74,
         "ovrik-dnsctl: could not inspect the DNS backup: Input/output error\n", false},
        {"clock", &os_fault_plans::clock_realtime, EINVAL, 74,
         "ovrik-dnsctl: could not timestamp the DNS quarantine: Invalid argument\n", false},
        {"rename", &os_fault_plans::rename_exclusive, EXDEV, 74,
         "ovrik-dnsctl: could not quarantine the DNS backup: Invalid cross-device link\n", false},
        {"rename, no space", &os_fault_plans::rename_exclusive, ENOSPC, 74,
         "ovrik-dnsctl: could not quarantine the DNS backup: No space left on device\n", false},
        {"directory sync", &os_fault_plans::fsync, EIO, 74,
         "ovrik-dnsctl: could not durably record DNS backup quarantine: Input/output error\n", true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        clear_state_directory();
        write_file(BACKUP, CONTENT);
        // Drops the previous row's failure and call counts. It has to come before
        // use_random_values, which writes into the same object.
        faults = os_fault_plans{};
        (faults.*(r.plan)).fail_at = 1;
        (faults.*(r.plan)).error = r.error;
        // The real clock, through the table, so that its failure can be staged.
        os.clock_realtime = system_clock;
        use_random_values({0x5eed});
        outcome result = run();
        EXPECT_EQ(result.status, r.status);
        // The new name is not printed even when the move took place, since the run as a whole
        // failed.
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, r.message);
        if (r.moved) {
            // The one entry left is the quarantined file: a failed sync does not undo the move.
            EXPECT_EQ(entries().size(), 1u);
            EXPECT_NE(access(path(BACKUP).c_str(), F_OK), 0);
        } else {
            EXPECT_EQ(entries(), std::vector<std::string>{BACKUP});
            expect_backup_in_place();
        }
    }
}

// A descriptor of -1 must be noticed before the backup is inspected, so neither fstatat nor the
// rename may have been called.
TEST_F(Quarantine, ClosedStateDirectoryTouchesNothing) {
    state_directory_fd = -1;
    outcome result = run();
    EXPECT_EQ(result.status, 70);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "ovrik-dnsctl: state directory is not open\n");
    EXPECT_EQ(faults.fstatat.calls, 0);
    EXPECT_EQ(faults.rename_exclusive.calls, 0);
    expect_backup_in_place();
}

} // namespace
