// What the store can do to a DNS command that only an in-process hook can
// stage: a foreign change between two readings, a refused write, a store
// that keeps another value than the one written, failed readings. In every
// case nothing that is not the transaction's may be overwritten, the backup
// stays as it was, and every value made is released.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cli/state_directory.h"
#include "platform/linux/dynamic_store_testing.h"
#include "storage/backup_file.h"
#include "transactions/actions.h"
#include "tool_test.h"

namespace {

// The same identifier in upper case that run() passes in lower case. The two apply rows that start
// from the original in the store therefore reach KEY only when the tool normalises the argument's
// case.
constexpr char SERVICE[SERVICE_ID_SIZE] = "6F1A2B3C-4D5E-6F70-8192-A3B4C5D6E7F8";
constexpr const char KEY[] = "Setup:/Network/Service/6F1A2B3C-4D5E-6F70-8192-A3B4C5D6E7F8/DNS";

// What one command gave back: the action's return value and all it wrote to standard error,
// newline included, so messages are compared whole.
struct outcome {
    int status;
    std::string message;
};

// Runs the tool's actions inside the test process against a store below the temporary root. The
// process has to be the same, since the staged hooks act on calls made here. Tests prepare the
// store and the backup first, then install a plan, run one command and look at what is left.
class TransactionRaces : public state_directory_test {
public:
    void SetUp() override {
        state_directory_test::SetUp();
        // GTEST_SKIP returns only from the base class's SetUp. Without this check the code would
        // go on with an empty root and put the store at "/store".
        if (IsSkipped())
            return;
        ASSERT_TRUE(dynamic_store_use_root_for_testing((root + "/store").c_str()));
        // The test's own session, used to prepare and inspect the store. It is opened before a
        // plan is installed, so a staged creation failure meets the command's session and not this
        // one.
        session = cf_ref<SCDynamicStoreRef>::adopt(SCDynamicStoreCreate(kCFAllocatorDefault, CFSTR("test"), nullptr, nullptr));
    }
    void TearDown() override {
        // An empty root means that SetUp was skipped, so there is nothing to undo. GoogleTest
        // calls TearDown even then.
        if (root.empty())
            return;
        // Must come before the base class's TearDown, which compares the number of live values
        // with the one taken in SetUp, before this session existed.
        session.reset();
        dynamic_store_clear_hooks_for_testing();
        state_directory_test::TearDown();
    }

    // Puts VALUE in force, or removes the entry when it is null. The removal's result is ignored,
    // since an entry that is already absent is what the caller wants.
    void set_store(CFDictionaryRef value) {
        if (value)
            ASSERT_TRUE(SCDynamicStoreSetValue(session.get(), key.get(), value));
        else
            SCDynamicStoreRemoveValue(session.get(), key.get());
    }
    // What the store holds now, owned by the caller, or empty when the copy gives nothing. The
    // table tests clear the hooks before calling it, so that a staged fault cannot strike the
    // check itself.
    cf_ref<CFPropertyListRef> store_value() {
        return cf_ref<CFPropertyListRef>::adopt(SCDynamicStoreCopyValue(session.get(), key.get()));
    }
    // Stores a backup that names ORIGINAL as the value to return to and the fixture's target as
    // the value applied. A null ORIGINAL records that the service had no DNS entry, which makes a
    // later restore a removal.
    void write_backup(CFDictionaryRef original) {
        auto envelope = cf_ref<CFDictionaryRef>::adopt(create_backup_envelope(SERVICE, target.get(), original));
        ASSERT_TRUE(durable_write_backup(envelope.get()));
    }
    // Looks at the directory entry itself: with AT_SYMLINK_NOFOLLOW even a dangling symbolic link
    // would count as present.
    bool backup_exists() {
        struct stat record;
        return fstatat(state_directory_fd, "dns-original.plist", &record, AT_SYMLINK_NOFOLLOW) == 0;
    }
    // Calls the action for COMMAND directly and captures standard error around it. Words other
    // than the four tested for by name run discard-backup.
    outcome run(const char *command) {
        std::vector<std::string> words = {"ovrik-dnsctl", command};
        // Restore and discard-backup take their service and addresses from the backup, so their
        // actions have no parameters. The other commands get the service and the addresses of the
        // fixture's target, in the same order; a different order would be a different dictionary.
        if (std::string(command) != "restore" && std::string(command) != "discard-backup") {
            words.push_back("6f1a2b3c-4d5e-6f70-8192-a3b4c5d6e7f8");
            words.push_back("1.1.1.1");
            words.push_back("9.9.9.9");
        }
        std::vector<char *> argv;
        // The pointers lead into the strings of `words`, which must not grow from here on. For
        // "apply" argv ends up with six pointers, the last one null, and argc is 5.
        for (std::string &word : words)
            argv.push_back(word.data());
        argv.push_back(nullptr);
        int argc = static_cast<int>(words.size());
        testing::internal::CaptureStderr();
        int status = 0;
        std::string word = command;
        if (word == "snapshot")
            status = action_snapshot(argc, argv.data());
        else if (word == "apply")
            status = action_apply(argc, argv.data());
        else if (word == "target-matches")
            status = action_target_matches(argc, argv.data());
        else if (word == "restore")
            status = action_restore();
        else
            status = action_discard_backup();
        return {status, testing::internal::GetCapturedStderr()};
    }

    cf_ref<SCDynamicStoreRef> session;
    // These values are made when the fixture is constructed, before SetUp counts the live ones, so
    // they belong to the baseline and may outlive TearDown's comparison.
    cf_ref<CFStringRef> key = make_string(KEY);
    // Has to equal the dictionary the tool builds from run()'s two addresses, including make_dns's
    // default order of 5000. Otherwise the rows that start with the target in force would look
    // like a foreign change.
    cf_ref<CFDictionaryRef> target = make_dns({"1.1.1.1", "9.9.9.9"});
    cf_ref<CFDictionaryRef> original = make_dns({"8.8.4.4"}, 1);
    cf_ref<CFDictionaryRef> foreign = make_dns({"4.2.2.2"}, 1);
};

// "Another program" installs the foreign dictionary.
void install_foreign(SCDynamicStoreRef store, CFStringRef key, void *context) {
    // CONTEXT is a borrowed CFDictionaryRef, cast back from the plan's untyped pointer; the
    // fixture keeps it alive.
    SCDynamicStoreSetValue(store, key, static_cast<CFDictionaryRef>(context));
}

// Which dictionary the store holds when the command starts. The backup names the original in both
// cases.
enum class start { original_in_force, target_in_force };

// One staged fault or race and what must be left after it. The two flags are kept apart from the
// plan because the foreign dictionary belongs to the fixture, so the loop fills in those parts.
struct race_row {
    const char *what;
    const char *command;
    start state;
    dynamic_store_fault_plan plan;
    // The change lands right after the command's first reading, so its recheck is the first to see
    // it.
    bool foreign_after_first_copy;
    // The first write leaves the foreign dictionary in the store instead of the one given, which
    // shows only when the command reads back.
    bool keep_foreign_on_write;
    int status;
    const char *message;
    const char *store_after;  // "original", "target", "foreign", "absent", "unchanged"
};

// A plan in which one kind of call fails once.
dynamic_store_fault_plan failing(dynamic_store_failure dynamic_store_fault_plan::*kind, unsigned at, int status) {
    // KIND selects the call to fail and AT is its number, counted from 1. With copy, 2 and
    // kSCStatusFailed, a command's first reading succeeds and its recheck fails.
    dynamic_store_fault_plan plan{};
    plan.*kind = dynamic_store_failure{at, status};
    return plan;
}

// In the table 75 goes with a foreign change that was noticed before anything was written, and 69
// with a store that failed, refused or kept something else. Several rows share a status, so the
// message is what tells which step stopped the command.
TEST_F(TransactionRaces, NothingForeignIsOverwritten) {
    const dynamic_store_fault_plan none{};
    const auto second_copy_fails = failing(&dynamic_store_fault_plan::copy, 2, kSCStatusFailed);
    const auto first_copy_fails = failing(&dynamic_store_fault_plan::copy, 1, kSCStatusFailed);
    const auto first_set_refused = failing(&dynamic_store_fault_plan::set, 1, kSCStatusAccessError);
    const auto first_create_fails = failing(&dynamic_store_fault_plan::create, 1, kSCStatusFailed);
    race_row rows[] = {
        {"apply: change before the write", "apply", start::original_in_force, none, true, false, 75,
         "ovrik-dnsctl: superseded: the DNS dictionary changed immediately before apply\n", "foreign"},
        {"apply: write refused", "apply", start::original_in_force, first_set_refused, false, false, 69,
         "ovrik-dnsctl: macOS rejected the DNS target\n", "original"},
        {"apply: store keeps another value", "apply", start::original_in_force, none, false, true, 69,
         "ovrik-dnsctl: macOS did not retain the exact DNS target\n", "foreign"},
        {"apply: first read fails", "apply", start::original_in_force, first_copy_fails, false, false, 69,
         "ovrik-dnsctl: could not read macOS DNS state\n", "original"},
        {"apply: recheck fails", "apply", start::original_in_force, second_copy_fails, false, false, 69,
         "ovrik-dnsctl: could not recheck macOS DNS state\n", "original"},
        {"apply: no session", "apply", start::original_in_force, first_create_fails, false, false, 69,
         "ovrik-dnsctl: could not read macOS DNS state\n", "original"},
        {"restore: change before the write", "restore", start::target_in_force, none, true, false, 75,
         "ovrik-dnsctl: superseded: the DNS dictionary changed immediately before restore\n", "foreign"},
        {"restore: write refused", "restore", start::target_in_force, first_set_refused, false, false, 69,
         "ovrik-dnsctl: macOS rejected the original DNS dictionary\n", "target"},
        {"restore: store keeps another value", "restore", start::target_in_force, none, false, true, 69,
         "ovrik-dnsctl: original DNS restoration did not verify\n", "foreign"},
        {"restore: recheck fails", "restore", start::target_in_force, second_copy_fails, false, false, 69,
         "ovrik-dnsctl: could not recheck macOS DNS state\n", "target"},
        {"discard: change before the removal", "discard-backup", start::original_in_force, none, true, false, 75,
         "ovrik-dnsctl: superseded: backup retained because DNS changed before discard\n", "foreign"},
        {"discard: first read fails", "discard-backup", start::original_in_force, first_copy_fails, false, false, 69,
         "ovrik-dnsctl: could not verify restored DNS state\n", "original"},
        {"discard: recheck fails", "discard-backup", start::original_in_force, second_copy_fails, false, false, 69,
         "ovrik-dnsctl: could not recheck restored DNS state\n", "original"},
        {"snapshot: read fails", "snapshot", start::original_in_force, first_copy_fails, false, false, 69,
         "ovrik-dnsctl: could not read macOS DNS state\n", "original"},
        {"target-matches: read fails", "target-matches", start::target_in_force, first_copy_fails, false, false, 69,
         "ovrik-dnsctl: could not read macOS DNS state\n", "target"},
    };
    for (race_row &r : rows) {
        SCOPED_TRACE(r.what);
        // Clearing the hooks is followed each time by naming the test root again, before the store
        // is next used. Keep the two calls together.
        dynamic_store_clear_hooks_for_testing();
        ASSERT_TRUE(dynamic_store_use_root_for_testing((root + "/store").c_str()));
        // The row before leaves its backup behind, as the check below demands. On the first row
        // there is none, so the result is ignored.
        unlinkat(state_directory_fd, "dns-original.plist", 0);
        set_store(original.get());
        write_backup(original.get());
        // Comes after the backup was written, which gives the state that a finished apply leaves:
        // target in the store, original in the backup.
        if (r.state == start::target_in_force)
            set_store(target.get());

        dynamic_store_fault_plan plan = r.plan;
        if (r.foreign_after_first_copy) {
            plan.after_copy_at = 1;
            plan.after_copy = install_foreign;
            // The context is an untyped, non-const pointer; install_foreign turns it back into a
            // CFDictionaryRef and changes nothing through it.
            plan.after_copy_context = const_cast<void *>(static_cast<const void *>(foreign.get()));
        }
        if (r.keep_foreign_on_write) {
            plan.keep_other_at = 1;
            plan.kept_value = foreign.get();
        }
        // Installed after all preparation, so that call number 1 is the command's first call and
        // not one of set_store's.
        dynamic_store_install_fault_plan(&plan);
        outcome result = run(r.command);
        dynamic_store_clear_hooks_for_testing();
        ASSERT_TRUE(dynamic_store_use_root_for_testing((root + "/store").c_str()));

        EXPECT_EQ(result.status, r.status);
        EXPECT_EQ(result.message, r.message);
        // Holds for the discard rows too: a backup may go only after the original was seen in
        // force twice.
        EXPECT_TRUE(backup_exists()) << "the backup is kept";
        auto after = store_value();
        std::string expected = r.store_after;
        CFDictionaryRef wanted = expected == "original" ? original.get() : expected == "target" ? target.get() : foreign.get();
        EXPECT_TRUE(after && CFEqual(after.get(), wanted)) << "store should hold the " << expected;
    }
}

// "Another program" removes the entry.
void remove_entry(SCDynamicStoreRef store, CFStringRef key, void *) { SCDynamicStoreRemoveValue(store, key); }

// Restoring an original that had no entry ends with a removal, and the store
// answers "no such key" when nothing was left to remove. That answer is not
// a refusal: the read-back decides, as for any other change it sees.
TEST_F(TransactionRaces, RemovingAnEntryThatIsAlreadyGoneIsLeftToTheReadBack) {
    struct row {
        const char *what;
        dynamic_store_fault_plan plan;
        int status;
        const char *message;
        // Whether the target must still be in the store afterwards; if not, the entry must be
        // absent.
        bool target_left;
    };
    // Copies 1 and 2 are restore's reading and recheck; 3 is the removal's own.
    dynamic_store_fault_plan vanishes{};
    // By then both readings have seen the target, so restore goes on to the removal. A change
    // after copy 1 would be caught by the recheck and end as superseded, without reaching the case
    // tested here.
    vanishes.after_copy_at = 3;
    vanishes.after_copy = remove_entry;
    // The last two rows leave the same store and the same status. Only the message shows that "no
    // such key" went on to the read-back, while another failure was taken as a refusal at once.
    const row rows[] = {
        {"the entry vanishes just before the removal", vanishes, 0, "", false},
        {"the store answers no such key but keeps the entry",
         failing(&dynamic_store_fault_plan::remove, 1, kSCStatusNoKey), 69,
         "ovrik-dnsctl: original DNS restoration did not verify\n", true},
        {"the store refuses the removal", failing(&dynamic_store_fault_plan::remove, 1, kSCStatusFailed), 69,
         "ovrik-dnsctl: macOS rejected the original DNS dictionary\n", true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        dynamic_store_clear_hooks_for_testing();
        ASSERT_TRUE(dynamic_store_use_root_for_testing((root + "/store").c_str()));
        unlinkat(state_directory_fd, "dns-original.plist", 0);
        // A backup without an original, so that restore has to remove the entry instead of writing
        // one.
        write_backup(nullptr);
        set_store(target.get());
        std::string backup_before = contents("dns-original.plist");

        dynamic_store_install_fault_plan(&r.plan);
        outcome result = run("restore");
        dynamic_store_clear_hooks_for_testing();
        ASSERT_TRUE(dynamic_store_use_root_for_testing((root + "/store").c_str()));

        EXPECT_EQ(result.status, r.status);
        EXPECT_EQ(result.message, r.message);
        EXPECT_EQ(contents("dns-original.plist"), backup_before) << "restore never changes the backup";
        auto after = store_value();
        if (r.target_left)
            EXPECT_TRUE(after && CFEqual(after.get(), target.get()));
        else
            EXPECT_FALSE(after);
    }
}

// The state directory is fresh and holds no backup. Restore and discard-backup then have nothing
// to do and succeed, while apply cannot go on without one and gives 78.
TEST_F(TransactionRaces, NoBackupMeansTheStoreIsNeverOpened) {
    for (const char *command : {"restore", "discard-backup", "apply"}) {
        // An empty plan stages no fault; it is installed for the sake of the call counts.
        dynamic_store_fault_plan plan{};
        dynamic_store_install_fault_plan(&plan);
        outcome result = run(command);
        EXPECT_EQ(result.status, std::string(command) == "apply" ? 78 : 0) << command;
        // The session that SetUp opened came before the plan and must not show in this count.
        EXPECT_EQ(dynamic_store_calls_for_testing().create, 0u) << command;
    }
}

// A snapshot that loses the race for the backup's name is superseded, and
// the backup that won stays as it was.
void write_competing_backup(SCDynamicStoreRef, CFStringRef, void *context) {
    // O_EXCL makes this succeed only while the name is still free. Had the command already created
    // its backup, nothing would be written here and the test's final comparison would fail.
    int fd = openat(*static_cast<int *>(context), "dns-original.plist", O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd >= 0) {
        (void)!write(fd, "theirs", 6);
        close(fd);
    }
}

// Starts without a backup, unlike the tables above, so that the snapshot really tries to create
// one.
TEST_F(TransactionRaces, SnapshotThatLosesTheRaceIsSuperseded) {
    set_store(original.get());
    dynamic_store_fault_plan plan{};
    // Between the command's reading of the store and its creation of the file, so the name is
    // taken only when the snapshot comes to use it.
    plan.after_copy_at = 1;
    plan.after_copy = write_competing_backup;
    plan.after_copy_context = &state_directory_fd;
    dynamic_store_install_fault_plan(&plan);
    outcome result = run("snapshot");
    EXPECT_EQ(result.status, 75);
    EXPECT_EQ(result.message, "ovrik-dnsctl: superseded: another DNS transaction created the backup\n");
    char buffer[16] = {};
    int fd = openat(state_directory_fd, "dns-original.plist", O_RDONLY);
    ASSERT_GE(fd, 0);
    // The buffer is zeroed and larger than the text: six bytes leave a terminating null for the
    // comparison below, and a longer file would give a count above 6.
    EXPECT_EQ(read(fd, buffer, sizeof buffer), 6);
    close(fd);
    EXPECT_STREQ(buffer, "theirs");
}

// The descriptors that fsync was called on, the staged faults still applied.
std::vector<int> synced_descriptors;
// The function that recording_fsync passes calls on to. It must be set before that one is
// installed in `os`.
int (*staged_fsync)(int) = nullptr;
// Notes the descriptor before the call, so a sync that is staged to fail is recorded as well.
// `os.fsync` is a plain function pointer and cannot carry state, hence the variables outside the
// function.
int recording_fsync(int fd) {
    synced_descriptors.push_back(fd);
    return staged_fsync(fd);
}

// A run that failed after its rename may have left the backup's entry
// unsynced: a repeated snapshot that confirms it must make it durable first,
// or report that it could not.
TEST_F(TransactionRaces, RepeatedSnapshotSyncsTheDirectoryBeforeConfirming) {
    struct row {
        const char *what;
        // A repeated snapshot is confirmed with either value in force: the original before an
        // apply, the target after one.
        start state;
        int sync_error; // 0: the directory sync succeeds
        int status;
        const char *message;
    } rows[] = {
        {"original in force", start::original_in_force, 0, 0, ""},
        {"target in force", start::target_in_force, 0, 0, ""},
        {"original in force, sync fails", start::original_in_force, EIO, 74,
         "ovrik-dnsctl: could not durably snapshot the original DNS dictionary: Input/output error\n"},
        {"target in force, sync fails", start::target_in_force, EIO, 74,
         "ovrik-dnsctl: could not durably snapshot the original DNS dictionary: Input/output error\n"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        // No fault may be left from the row before, or writing this row's backup could fail.
        faults = os_fault_plans{};
        unlinkat(state_directory_fd, "dns-original.plist", 0);
        set_store(original.get());
        write_backup(original.get());
        if (r.state == start::target_in_force)
            set_store(target.get());
        std::string backup_before = contents("dns-original.plist");

        // Reset a second time, because writing the backup makes calls of its own. From here the
        // first fsync and the full_sync count belong to the snapshot alone.
        faults = os_fault_plans{};
        // Zero stages no failure; 1 makes the snapshot's first fsync fail with the row's error.
        faults.fsync.fail_at = r.sync_error != 0 ? 1 : 0;
        faults.fsync.error = r.sync_error;
        synced_descriptors.clear();
        staged_fsync = os.fsync;
        os.fsync = recording_fsync;
        outcome result = run("snapshot");
        // Put back before the next row saves `os.fsync` again. Otherwise recording_fsync would be
        // saved as its own target and call itself without end.
        os.fsync = staged_fsync;

        EXPECT_EQ(result.status, r.status);
        EXPECT_EQ(result.message, r.message);
        // Only the directory: the backup's content was forced before its
        // rename, so nothing else needs a sync.
        EXPECT_EQ(synced_descriptors, std::vector<int>{state_directory_fd});
        // Counted apart from fsync, so the list of descriptors above would not show such a call.
        EXPECT_EQ(faults.full_sync.calls, 0);
        EXPECT_EQ(contents("dns-original.plist"), backup_before) << "the backup is not rewritten";
    }
}

// The original is in force and the backup matches it, so discard-backup gets as far as the file
// operations, where the row's fault strikes.
TEST_F(TransactionRaces, DiscardFileFailuresCarryTheirCause) {
    struct row {
        const char *what;
        // Selects the system call whose plan is filled in, so that one loop serves both failures.
        fault_plan os_fault_plans::*plan;
        int error;
        const char *message;
        // A failed unlinkat leaves the file in place. When the directory sync fails the entry is
        // already gone, and only its durability is in doubt.
        bool backup_left;
    } rows[] = {
        {"removal fails", &os_fault_plans::unlinkat, EACCES,
         "ovrik-dnsctl: could not discard the verified DNS backup: Permission denied\n", true},
        {"directory sync fails", &os_fault_plans::fsync, EIO,
         "ovrik-dnsctl: could not durably record DNS backup removal: Input/output error\n", false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        set_store(original.get());
        // The first row's backup survives its failed removal and serves the second row too.
        if (!backup_exists())
            write_backup(original.get());
        // Reset after the backup is in place, so that failure number 1 meets the command's own
        // first call.
        faults = os_fault_plans{};
        (faults.*(r.plan)).fail_at = 1;
        (faults.*(r.plan)).error = r.error;
        outcome result = run("discard-backup");
        EXPECT_EQ(result.status, 74);
        EXPECT_EQ(result.message, r.message);
        EXPECT_EQ(backup_exists(), r.backup_left);
    }
}

} // namespace
