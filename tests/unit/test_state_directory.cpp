// Each level of the state directory tree: created crash-safely when absent,
// verified and never repaired when present, and checked on the descriptor
// that is returned, whatever is renamed into its place meanwhile.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "cli/state_directory.h"
#include "tool_test.h"

namespace {

// The name passed to ensure_secure_directory throughout. The two hooks below use it too, to make
// or recognise the level.
constexpr char LEVEL[] = "OVRIK VPN";

// The mask belongs to the whole process, so TearDown puts the former one back before later tests
// run.
class SecureDirectory : public state_directory_test {
protected:
    void SetUp() override {
        state_directory_test::SetUp();
        // As main sets it: without fchmod, a new directory would be 0700.
        saved_mask = umask(077);
    }
    void TearDown() override {
        umask(saved_mask);
        state_directory_test::TearDown();
    }
    // Describes what was actually opened, even if the name has come to lead elsewhere. Comparing
    // it with the overload that takes a name shows whether both mean the same directory.
    struct stat described(int fd) {
        struct stat record {};
        EXPECT_EQ(fstat(fd, &record), 0);
        return record;
    }
    // Uses lstat, so a symbolic link under the name is described itself and not its target.
    struct stat described(const std::string &name) {
        struct stat record {};
        EXPECT_EQ(lstat(path(name).c_str(), &record), 0) << name;
        return record;
    }
    // The mask of 077 would cut the mode given to mkdir, so chmod sets the exact bits afterwards,
    // for example S_ISGID | 0755. A failed ASSERT leaves this helper but not the calling test.
    void make_directory(const std::string &name, uid_t uid, gid_t gid, mode_t mode) {
        ASSERT_EQ(mkdir(path(name).c_str(), 0700), 0);
        ASSERT_EQ(chown(path(name).c_str(), uid, gid), 0);
        ASSERT_EQ(chmod(path(name).c_str(), mode), 0);
    }
    mode_t saved_mask = 0;
};

TEST_F(SecureDirectory, AMissingDirectoryIsCreatedWithExactOwnerAndModeAndNothingElse) {
    for (mode_t mode : {0755, 0700}) {
        clear_state_directory();
        int fd = ensure_secure_directory(directory_fd, LEVEL, mode);
        ASSERT_GE(fd, 0) << strerror(errno);
        struct stat opened = described(fd), named = described(LEVEL);
        close(fd);
        EXPECT_TRUE(S_ISDIR(opened.st_mode));
        EXPECT_EQ(opened.st_uid, 0u);
        EXPECT_EQ(opened.st_gid, 0u);
        // The mask 07777 drops the file type and keeps the set-ID and sticky bits, so an extra
        // special bit would fail the comparison as well.
        EXPECT_EQ(opened.st_mode & 07777, mode);
        EXPECT_EQ(opened.st_ino, named.st_ino) << "the descriptor is not the directory in place";
        EXPECT_EQ(entries(), std::vector<std::string>{LEVEL}) << "a temporary directory was left";
    }
}

// Fails each step of the creation in turn. The caller must get -1 and the errno of the step that
// failed, even though removing the temporary directory takes further calls that could overwrite
// it.
TEST_F(SecureDirectory, AFailedCreationLeavesNothingAndKeepsTheCause) {
    struct row {
        const char *what;
        fault_plan os_fault_plans::*call;
        int error;
    } rows[] = {
        {"mkdirat", &os_fault_plans::mkdirat, ENOSPC},
        {"open of the new directory", &os_fault_plans::openat, EMFILE},
        {"fchown", &os_fault_plans::fchown, EIO},
        {"fchmod", &os_fault_plans::fchmod, EIO},
        {"exclusive rename", &os_fault_plans::rename_exclusive, EIO},
    };
    for (const row &r : rows) {
        clear_state_directory();
        faults = os_fault_plans{};
        (faults.*r.call).fail_at = 1;
        (faults.*r.call).error = r.error;
        // The last three rows all expect EIO, so a value left by the row before could otherwise
        // pass for a correct result.
        errno = 0;
        EXPECT_EQ(ensure_secure_directory(directory_fd, LEVEL, 0755), -1) << r.what;
        EXPECT_EQ(errno, r.error) << r.what;
        EXPECT_EQ(entries(), std::vector<std::string>{}) << r.what;
    }
}

// Owner and group must be 0 and the permission bits must equal the requested mode: 0750 is refused
// for granting less than 0755, and 0777 for granting more. Whether accepted or refused, the
// directory must stay as it was.
TEST_F(SecureDirectory, AnExistingDirectoryIsVerifiedAndNeverRepaired) {
    struct row {
        const char *what;
        uid_t uid;
        gid_t gid;
        mode_t mode;
        bool accepted;
    } rows[] = {
        {"0:0 0755", 0, 0, 0755, true},
        {"set-group-id bit is not examined", 0, 0, S_ISGID | 0755, true},
        {"mode 0750", 0, 0, 0750, false},
        {"mode 0777", 0, 0, 0777, false},
        {"group 80", 0, 80, 0755, false},
        {"owner 1000", 1000, 0, 0755, false},
    };
    for (const row &r : rows) {
        clear_state_directory();
        make_directory(LEVEL, r.uid, r.gid, r.mode);
        struct stat before = described(LEVEL);
        errno = 0;
        int fd = ensure_secure_directory(directory_fd, LEVEL, 0755);
        EXPECT_EQ(fd >= 0, r.accepted) << r.what;
        if (fd >= 0)
            close(fd);
        else
            EXPECT_EQ(errno, EPERM) << r.what;
        struct stat after = described(LEVEL);
        EXPECT_EQ(after.st_mode, before.st_mode) << r.what;
        EXPECT_EQ(after.st_uid, before.st_uid) << r.what;
        EXPECT_EQ(after.st_gid, before.st_gid) << r.what;
        // Setting the same owner or mode again would leave the fields above equal but normally
        // still move the change time, so this can catch a repair that altered no value.
        EXPECT_TRUE(after.st_ctim.tv_sec == before.st_ctim.tv_sec && after.st_ctim.tv_nsec == before.st_ctim.tv_nsec)
            << r.what << ": changed";
    }
}

// The link leads to a directory that would pass by itself, and the file has owner-style mode 0755,
// so the refusal has to come from the type of the entry under the name.
TEST_F(SecureDirectory, ALinkOrAFileUnderTheNameIsUnsafe) {
    make_directory("real", 0, 0, 0755);
    for (bool link : {true, false}) {
        // Nothing bears the name in the first round, so the failure is ignored. In the second
        // round this removes the link and not the directory it leads to.
        unlink(path(LEVEL).c_str());
        if (link)
            ASSERT_EQ(symlink("real", path(LEVEL).c_str()), 0);
        else
            write_file(LEVEL, "", 0755);
        errno = 0;
        EXPECT_EQ(ensure_secure_directory(directory_fd, LEVEL, 0755), -1) << link;
        EXPECT_EQ(errno, EPERM) << link;
    }
}

// Another run makes the level while this one is making it, and has given it
// its mode, or not yet.
mode_t competitor_mode = 0;

// Makes the caller's directory first, then LEVEL, so the caller's later exclusive rename finds the
// name taken. The inner mkdirat is the plain system call, which does not pass through this hook
// again. The mode is set separately because the mask would cut it.
int competing_mkdirat(int dir_fd, const char *name, mode_t mode) {
    int result = os_system.mkdirat(dir_fd, name, mode);
    if (result == 0 && (mkdirat(dir_fd, LEVEL, 0700) != 0 || fchmodat(dir_fd, LEVEL, competitor_mode, 0) != 0))
        ADD_FAILURE() << "the competitor's directory was not made";
    return result;
}

// The run that loses the race must remove its own temporary directory and judge the one in place.
// A competitor's 0755 is accepted; 0700, as seen before its mode is set, gives -1 and EPERM and is
// not corrected.
TEST_F(SecureDirectory, ADirectoryMadeMeanwhileByAnotherRunIsOnlyVerified) {
    for (mode_t mode : {0755, 0700}) {
        clear_state_directory();
        competitor_mode = mode;
        os.mkdirat = competing_mkdirat;
        errno = 0;
        int fd = ensure_secure_directory(directory_fd, LEVEL, 0755);
        // Put back before the ASSERT below can leave the test, so the hook does not stay in the
        // table.
        os.mkdirat = os_system.mkdirat;
        EXPECT_EQ(entries(), std::vector<std::string>{LEVEL}) << "a temporary directory was left";
        EXPECT_EQ(described(LEVEL).st_mode & 07777, mode) << "the other run's directory was changed";
        if (mode == 0755) {
            ASSERT_GE(fd, 0) << strerror(errno);
            EXPECT_EQ(described(fd).st_ino, described(LEVEL).st_ino);
            close(fd);
        } else {
            EXPECT_EQ(fd, -1);
            EXPECT_EQ(errno, EPERM);
        }
    }
}

// Another root process renames the verified directory away as the level is
// opened and puts something else in its place.
std::string swap_path;
// Chooses what stage_swap leaves under the name. The state here is global because the hook is a
// plain function pointer and cannot carry data from the test.
enum class swap_kind { proper_directory, user_directory, link_to_verified } swap_with;
int swap_opens = 0;
// Lets the test tell a real refusal from a run in which the swap failed or never happened.
bool swap_staged = false;

// Moves the verified directory to the same path with .moved added, then fills the old name.
// Returns false as soon as one step fails.
bool stage_swap() {
    std::string moved = swap_path + ".moved";
    if (rename(swap_path.c_str(), moved.c_str()) != 0)
        return false;
    const char *in_place = swap_path.c_str();
    switch (swap_with) {
    // The chmod is needed because the mask of 077 would turn the 0755 given to mkdir into 0700.
    case swap_kind::proper_directory: return mkdir(in_place, 0755) == 0 && chmod(in_place, 0755) == 0;
    case swap_kind::user_directory:
        return mkdir(in_place, 0777) == 0 && chown(in_place, 1000, 1000) == 0 && chmod(in_place, 0777) == 0;
    case swap_kind::link_to_verified: return symlink(moved.c_str(), in_place) == 0;
    }
    return false;
}

// Swaps just before the first open of LEVEL, so that this open already meets the replacement.
// Opens of other names pass straight through and are not counted, as strcmp is tested first.
int swapping_openat(int dir_fd, const char *name, int flags, mode_t mode) {
    if (strcmp(name, LEVEL) == 0 && swap_opens++ == 0)
        swap_staged = stage_swap();
    return os_system.openat(dir_fd, name, flags, mode);
}

// In the first row the replacement has the right owner and mode and would pass if judged alone, so
// the refusal has to rest on its not being the directory checked earlier. All four rows must give
// -1 and EPERM.
TEST_F(SecureDirectory, ADirectorySwappedInAfterTheCheckIsRefused) {
    struct row {
        const char *what;
        swap_kind kind;
        bool existing; // the level existed, or this call created it
    } rows[] = {
        {"root's own directory, same owner and mode", swap_kind::proper_directory, true},
        {"a user's directory, mode 0777", swap_kind::user_directory, true},
        {"a link to the directory that was verified", swap_kind::link_to_verified, true},
        {"a user's directory, in place of the one just created", swap_kind::user_directory, false},
    };
    for (const row &r : rows) {
        clear_state_directory();
        if (r.existing)
            make_directory(LEVEL, 0, 0, 0755);
        // These globals must be set before the hook is installed; swap_opens has to return to 0,
        // or the swap would not take place in later rows.
        swap_path = path(LEVEL);
        swap_with = r.kind;
        swap_opens = 0;
        swap_staged = false;
        os.openat = swapping_openat;
        errno = 0;
        int fd = ensure_secure_directory(directory_fd, LEVEL, 0755);
        os.openat = os_system.openat;
        EXPECT_TRUE(swap_staged) << r.what << ": the swap was not staged";
        EXPECT_EQ(fd, -1) << r.what;
        EXPECT_EQ(errno, EPERM) << r.what;
        if (fd >= 0)
            close(fd);
    }
}

} // namespace
