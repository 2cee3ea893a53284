// Writing the backup durably and exclusively, and reading it only when it is
// root's, bounded and well formed; faults staged at the system-call table.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cli/state_directory.h"
#include "storage/backup_file.h"
#include "tool_test.h"

namespace {

constexpr char SERVICE[SERVICE_ID_SIZE] = "6F1A2B3C-4D5E-6F70-8192-A3B4C5D6E7F8";

class BackupFile : public state_directory_test {
public:
    // The target is fixed and valid, so tests vary only the original; null means that there was
    // none.
    cf_ref<CFDictionaryRef> envelope(CFDictionaryRef original) {
        auto target = make_dns({"1.1.1.1", "9.9.9.9"});
        return cf_ref<CFDictionaryRef>::adopt(create_backup_envelope(SERVICE, target.get(), original));
    }
    // An envelope whose original DNS dictionary carries PADDING bytes of data.
    cf_ref<CFDictionaryRef> envelope_with_padding(size_t padding) {
        // The padding goes into the original because the target is held to a strict shape, while
        // the original may carry other keys. One more byte of padding makes the serialised
        // envelope longer, which the size limit test uses to steer its length.
        std::vector<uint8_t> bytes(padding, 0x5a);
        auto blob = cf_ref<CFDataRef>::adopt(CFDataCreate(kCFAllocatorDefault, bytes.data(), static_cast<CFIndex>(padding)));
        auto original = with_entry(make_dns({"8.8.8.8"}).get(), "Padding", blob.get());
        return envelope(original.get());
    }
    // Measures in the binary format, the one that the writer puts on disk, so the length found
    // here is the length of the file.
    static CFIndex serialised_length(CFDictionaryRef value) {
        auto data = cf_ref<CFDataRef>::adopt(CFPropertyListCreateData(kCFAllocatorDefault, value, kCFPropertyListBinaryFormat_v1_0, 0, nullptr));
        return CFDataGetLength(data.get());
    }
};

TEST_F(BackupFile, WrittenBackupReadsBackEqualAndRootPrivate) {
    auto original = make_dns({"8.8.8.8"}, 1);
    auto written = envelope(original.get());
    // With an empty mask nothing hides a mode that is too wide, so 0600 has to come from the
    // writer itself.
    umask(0);
    bool ok = durable_write_backup(written.get());
    // Restored before the assertion, which would leave the test early on failure and keep the
    // empty mask in force.
    umask(077);
    ASSERT_TRUE(ok);
    struct stat record;
    // lstat does not follow links, so a symbolic link in place of the file would fail the
    // regular-file check.
    ASSERT_EQ(lstat(path("dns-original.plist").c_str(), &record), 0);
    EXPECT_TRUE(S_ISREG(record.st_mode));
    // The wider mask also catches set-id and sticky bits, not just the permission bits.
    EXPECT_EQ(record.st_mode & 07777, 0600u);
    EXPECT_EQ(record.st_uid, 0u);
    EXPECT_EQ(record.st_gid, 0u);
    // The backup being the sole entry also shows that the writer's temporary file is gone.
    EXPECT_EQ(entries(), std::vector<std::string>{"dns-original.plist"});

    backup_envelope loaded{};
    ASSERT_EQ(load_backup(&loaded), 1);
    EXPECT_STREQ(loaded.service_id, SERVICE);
    EXPECT_TRUE(loaded.original_exists);
    EXPECT_TRUE(CFEqual(loaded.original_dns, original.get()));
    release_backup_envelope(&loaded);
}

TEST_F(BackupFile, NeverReplacesAnExistingBackup) {
    write_file("dns-original.plist", "existing");
    EXPECT_FALSE(durable_write_backup(envelope(nullptr).get()));
    // The temporary envelope has already been released when errno is read, so the cause has to
    // survive that release as well as the writer's own cleanup.
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(contents("dns-original.plist"), "existing");
    EXPECT_EQ(entries(), std::vector<std::string>{"dns-original.plist"}) << "no temporary file left";
}

TEST_F(BackupFile, ClosedStateDirectoryTouchesNothing) {
    // The descriptor is put back further down. The checks in between are EXPECTs, which carry on
    // after a failure, so the restore is reached even when one of them fails.
    int saved = state_directory_fd;
    state_directory_fd = -1;
    backup_envelope record{};
    EXPECT_EQ(load_backup(&record), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_FALSE(durable_write_backup(envelope(nullptr).get()));
    EXPECT_EQ(errno, EBADF);
    state_directory_fd = saved;
    EXPECT_TRUE(entries().empty());
    // Both calls must give up before trying to open anything, not merely fail in the attempt.
    EXPECT_EQ(faults.openat.calls, 0);
}

TEST_F(BackupFile, LoadOutcomes) {
    auto good = envelope(nullptr);
    auto data = cf_ref<CFDataRef>::adopt(CFPropertyListCreateData(kCFAllocatorDefault, good.get(), kCFPropertyListBinaryFormat_v1_0, 0, nullptr));
    std::string bytes(reinterpret_cast<const char *>(CFDataGetBytePtr(data.get())), static_cast<size_t>(CFDataGetLength(data.get())));
    // The result is 1 for a loaded backup, 0 for none and -1 for a refusal. A file one byte over
    // the limit is refused with EPERM, while junk of exactly 1048576 bytes gets as far as parsing,
    // where errno is not checked. The fifo row also needs the open not to wait for a writer.
    struct row {
        const char *what;
        // A plain function pointer, so the lambdas capture nothing and receive the test and the
        // good bytes as arguments.
        void (*stage)(BackupFile *, const std::string &);
        int result;
        int expected_errno;  // 0: not checked
    } rows[] = {
        {"no backup", [](BackupFile *, const std::string &) {}, 0, ENOENT},
        {"good backup", [](BackupFile *t, const std::string &b) { t->write_file("dns-original.plist", b); }, 1, 0},
        {"mode 0644", [](BackupFile *t, const std::string &b) { t->write_file("dns-original.plist", b, 0644); }, -1, EPERM},
        {"owner 501", [](BackupFile *t, const std::string &b) { t->write_file("dns-original.plist", b, 0600, 501); }, -1, EPERM},
        {"group 80", [](BackupFile *t, const std::string &b) { t->write_file("dns-original.plist", b, 0600, 0, 80); }, -1, EPERM},
        {"empty file", [](BackupFile *t, const std::string &) { t->write_file("dns-original.plist", ""); }, -1, EPERM},
        {"1048577 bytes", [](BackupFile *t, const std::string &) { t->write_file("dns-original.plist", std::string(1048577, 'x')); }, -1, EPERM},
        {"1048576 bytes of junk", [](BackupFile *t, const std::string &) { t->write_file("dns-original.plist", std::string(1048576, 'x')); }, -1, 0},
        {"not a property list", [](BackupFile *t, const std::string &) { t->write_file("dns-original.plist", "hello"); }, -1, 0},
        {"truncated", [](BackupFile *t, const std::string &b) { t->write_file("dns-original.plist", b.substr(0, b.size() - 1)); }, -1, 0},
        {"directory", [](BackupFile *t, const std::string &) { mkdir(t->path("dns-original.plist").c_str(), 0600); }, -1, EPERM},
        {"fifo", [](BackupFile *t, const std::string &) { mkfifo(t->path("dns-original.plist").c_str(), 0600); }, -1, EPERM},
        {"symbolic link to a good backup",
         [](BackupFile *t, const std::string &b) {
             // The link leads to a file that would load by itself, so only the link can be the
             // cause of the refusal.
             t->write_file("real", b);
             ASSERT_EQ(symlink("real", t->path("dns-original.plist").c_str()), 0);
         },
         -1, ELOOP},
    };
    for (const row &r : rows) {
        // Each row starts from an empty directory; otherwise the previous row's entry would still
        // hold the name, and mkdir, mkfifo or symlink would fail on it.
        clear_state_directory();
        r.stage(this, bytes);
        backup_envelope record{};
        // Marks the record so that the row without a backup can show that nothing was written to
        // it.
        record.service_id[0] = 'Z';
        // Cleared after staging, so that a code left by the setup cannot pass for the loader's
        // own.
        errno = 0;
        EXPECT_EQ(load_backup(&record), r.result) << r.what;
        if (r.expected_errno) {
            EXPECT_EQ(errno, r.expected_errno) << r.what;
        }
        if (r.result == 0) {
            EXPECT_EQ(record.service_id[0], 'Z') << r.what << ": record untouched";
        }
        if (r.result != 1) {
            EXPECT_EQ(record.original_dns, nullptr) << r.what;
            EXPECT_EQ(record.target_dns, nullptr) << r.what;
        }
        // Runs for refused rows too, where both dictionaries are null, so releasing an empty
        // record has to be harmless.
        release_backup_envelope(&record);
    }
}

TEST_F(BackupFile, SizeLimitHoldsExactlyOnBothSides) {
    // Grow the padding until the serialised envelope is exactly the limit.
    size_t padding = BACKUP_SIZE_LIMIT - 1000;
    // Adds the shortfall in one step. If the envelope costs 400 bytes beyond its padding, the
    // first one is 600 short of the limit, and the padding grows by 600 to the limit less 400.
    padding += BACKUP_SIZE_LIMIT - serialised_length(envelope_with_padding(padding).get());
    // Closes any gap that remains, a byte at a time. It can only grow the envelope, so the
    // assertion below confirms that the limit was hit and not passed.
    while (serialised_length(envelope_with_padding(padding).get()) < BACKUP_SIZE_LIMIT)
        ++padding;
    auto at_limit = envelope_with_padding(padding);
    ASSERT_EQ(serialised_length(at_limit.get()), BACKUP_SIZE_LIMIT);
    ASSERT_TRUE(durable_write_backup(at_limit.get()));
    backup_envelope record{};
    EXPECT_EQ(load_backup(&record), 1);
    release_backup_envelope(&record);

    // The writer never replaces a backup, so with the first one still there the next write could
    // fail with EEXIST instead of for its size.
    ASSERT_EQ(unlink(path("dns-original.plist").c_str()), 0);
    auto over = envelope_with_padding(padding + 1);
    ASSERT_GT(serialised_length(over.get()), BACKUP_SIZE_LIMIT);
    errno = EEXIST;  // what the lock file's creation leaves behind on most runs
    EXPECT_FALSE(durable_write_backup(over.get()));
    EXPECT_EQ(errno, EFBIG) << "an oversized original must not pass for a lost race";
    EXPECT_TRUE(entries().empty());
}

TEST_F(BackupFile, ShortReadIsMalformed) {
    write_file("dns-original.plist", std::string(100, 'x'));
    // The file claims more bytes than it yields: it was shortened after fstat.
    os.fstat = [](int fd, struct stat *record) {
        // Calls the real fstat and alters the size alone, so owner, mode and file type still pass
        // and the load gets as far as reading.
        int result = os_system.fstat(fd, record);
        // The reader is told 110 bytes and meets the end of the file after 100, so its loop must
        // stop at a read of 0 instead of waiting for the rest.
        record->st_size += 10;
        return result;
    };
    backup_envelope record{};
    EXPECT_EQ(load_backup(&record), -1);
}

TEST_F(BackupFile, InterruptedReadsAndWritesAreRepeated) {
    auto written = envelope(nullptr);
    // The first five writes fail with EINTR and move nothing; the sixth goes through. Giving up on
    // EINTR, or counting an interrupted call as progress, would fail the test.
    faults.write.interruptions = 5;
    ASSERT_TRUE(durable_write_backup(written.get()));
    faults.read.interruptions = 5;
    backup_envelope record{};
    EXPECT_EQ(load_backup(&record), 1);
    release_backup_envelope(&record);
}

// Reads and writes that move only a few bytes each, at every split a loop
// could mishandle: the writer must still leave the whole file and the reader
// must still see all of it. Each side is checked against an independent
// copy of the bytes, so that neither can hide a fault of the other.
TEST_F(BackupFile, ShortReadsAndWritesStillMoveTheWholeBackup) {
    auto original = with_entry(make_dns({"8.8.8.8", "8.8.4.4"}, 1).get(), "DomainName", make_string("corp.example").get());
    auto written = envelope(original.get());
    auto data = cf_ref<CFDataRef>::adopt(CFPropertyListCreateData(kCFAllocatorDefault, written.get(), kCFPropertyListBinaryFormat_v1_0, 0, nullptr));
    std::string bytes(reinterpret_cast<const char *>(CFDataGetBytePtr(data.get())), static_cast<size_t>(CFDataGetLength(data.get())));
    // The lengths cycle from 1 up to the limit: with 3, successive calls move at most 1, 2, 3, 1,
    // 2, 3 bytes.
    for (int limit : {1, 2, 3, 7}) {
        SCOPED_TRACE(limit);
        clear_state_directory();
        // Resets the call counters, which choose the place in the cycle and are compared below.
        faults = os_fault_plans{};
        faults.write.short_transfers = limit;
        ASSERT_TRUE(durable_write_backup(written.get()));
        EXPECT_EQ(contents("dns-original.plist"), bytes);
        // No call moves more than the limit, so 200 bytes at a limit of 7 take at least 28 calls.
        // Fewer would mean that the plan was not in force and the test proved nothing.
        EXPECT_GE(faults.write.calls, static_cast<int>(bytes.size()) / limit) << "the writes were not shortened";

        // Puts the independently serialised bytes in place of the writer's file before the read
        // side is tested.
        write_file("dns-original.plist", bytes);
        faults.read.short_transfers = limit;
        backup_envelope record{};
        ASSERT_EQ(load_backup(&record), 1);
        EXPECT_GE(faults.read.calls, static_cast<int>(bytes.size()) / limit) << "the reads were not shortened";
        EXPECT_STREQ(record.service_id, SERVICE);
        EXPECT_TRUE(record.original_exists);
        EXPECT_TRUE(CFEqual(record.original_dns, original.get()));
        EXPECT_TRUE(CFEqual(record.target_dns, make_dns({"1.1.1.1", "9.9.9.9"}).get()));
        release_backup_envelope(&record);
    }
}

TEST_F(BackupFile, EveryFailingStepLeavesNoTemporaryFileAndKeepsItsCause) {
    struct row {
        const char *what;
        // A pointer to member names the plan to set, because the plans themselves are reset for
        // every row.
        fault_plan os_fault_plans::*plan;
        // Counts calls of that one operation: the first fsync is for the file and the second for
        // the directory.
        int fail_at;
        int error;
        // True only for the directory sync, which comes after the rename: the backup then already
        // has its final name and stays, although the write is reported as failed.
        bool backup_in_place;
    } rows[] = {
        {"create", &os_fault_plans::openat, 1, EACCES, false},
        {"fchown", &os_fault_plans::fchown, 1, EPERM, false},
        {"fchmod", &os_fault_plans::fchmod, 1, EROFS, false},
        {"write", &os_fault_plans::write, 1, ENOSPC, false},
        {"file sync", &os_fault_plans::fsync, 1, EIO, false},
        {"close", &os_fault_plans::close, 1, EIO, false},
        {"rename", &os_fault_plans::rename_exclusive, 1, EXDEV, false},
        {"directory sync", &os_fault_plans::fsync, 2, EIO, true},
    };
    for (const row &r : rows) {
        clear_state_directory();
        // Clears the last row's fault and sets the counters back to zero, so that fail_at counts
        // from this row's first call.
        faults = os_fault_plans{};
        (faults.*(r.plan)).fail_at = r.fail_at;
        (faults.*(r.plan)).error = r.error;
        auto written = envelope(nullptr);
        EXPECT_FALSE(durable_write_backup(written.get())) << r.what;
        // Cleaning up after a failure makes further system calls, and the errno of the step that
        // failed has to survive them.
        EXPECT_EQ(errno, r.error) << r.what;
        std::vector<std::string> expected;
        if (r.backup_in_place)
            expected.push_back("dns-original.plist");
        // An exact comparison, so it catches a leftover temporary file as well as a backup that is
        // missing or should not be there.
        EXPECT_EQ(entries(), expected) << r.what;
    }
}

} // namespace
