// The root-private test and the three sync primitives, with faults staged at
// the system-call table.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include "cli/file_safety.h"
#include "cli/state_directory.h"
#include "os_faults.h"

namespace {

// Zero-initialises the record, so every field other than mode, owner and group is 0. Building it
// in memory lets a test describe a root-owned file or a device without creating one or running as
// root.
struct stat record_of(mode_t type_and_mode, uid_t uid, gid_t gid) {
    struct stat record {};
    record.st_mode = type_and_mode;
    record.st_uid = uid;
    record.st_gid = gid;
    return record;
}

// Each refused row departs from the first row in a single attribute, so a failure points at the
// check that broke. The set-user-id and sticky bits lie outside 0777, which is why those two rows
// still count as mode 0600.
TEST(RootPrivateFile, AcceptsOnlyRootOwnedRegularFilesWithMode0600) {
    struct row {
        const char *what;
        mode_t mode;
        uid_t uid;
        gid_t gid;
        bool accepted;
    } rows[] = {
        {"regular 0:0 0600", S_IFREG | 0600, 0, 0, true},
        {"set-user-id bit is not examined", S_IFREG | S_ISUID | 0600, 0, 0, true},
        {"sticky bit is not examined", S_IFREG | S_ISVTX | 0600, 0, 0, true},
        {"mode 0644", S_IFREG | 0644, 0, 0, false},
        {"mode 0400", S_IFREG | 0400, 0, 0, false},
        {"mode 0700", S_IFREG | 0700, 0, 0, false},
        {"mode 0660", S_IFREG | 0660, 0, 0, false},
        {"group 80", S_IFREG | 0600, 0, 80, false},
        {"owner 501", S_IFREG | 0600, 501, 0, false},
        {"directory", S_IFDIR | 0600, 0, 0, false},
        {"symbolic link", S_IFLNK | 0600, 0, 0, false},
        {"fifo", S_IFIFO | 0600, 0, 0, false},
        {"character device", S_IFCHR | 0600, 0, 0, false},
    };
    for (const row &r : rows) {
        // An arbitrary marker, set again for each row so that a change to errno is blamed on the
        // row that caused it.
        errno = 12345;
        EXPECT_EQ(is_root_private_file(record_of(r.mode, r.uid, r.gid)), r.accepted) << r.what;
        EXPECT_EQ(errno, 12345) << r.what << ": the test never sets errno";
    }
}

class SyncPrimitives : public os_fault_test {
protected:
    // The base fixture is set up first, then the descriptor the tests work on is opened.
    void SetUp() override {
        os_fault_test::SetUp();
        char path[] = "/tmp/ovrik-sync-XXXXXX";
        // mkstemp overwrites the X characters in place, so path has to be a writable array and not
        // a pointer to a literal.
        fd = mkstemp(path);
        ASSERT_GE(fd, 0);
        // The file lives on without a name until fd is closed, so nothing is left in /tmp even if
        // a test fails.
        unlink(path);
    }
    // state_directory_fd outlives the test object, and some tests point it at fd. Resetting it
    // keeps a later test from using a closed number that the system may have handed out again.
    void TearDown() override {
        close(fd);
        state_directory_fd = -1;
        os_fault_test::TearDown();
    }
    int fd = -1;
};

TEST_F(SyncPrimitives, FsyncIsRepeatedWhileInterrupted) {
    // The 100 case would expose a retry loop with a small upper limit.
    for (int interruptions : {0, 1, 5, 100}) {
        // Clears the call count too, which would otherwise add up across the iterations.
        faults.fsync = {};
        faults.fsync.interruptions = interruptions;
        EXPECT_TRUE(fsync_descriptor(fd)) << interruptions;
        EXPECT_EQ(faults.fsync.calls, interruptions + 1);
    }
}

TEST_F(SyncPrimitives, FsyncFailureKeepsItsErrno) {
    faults.fsync.interruptions = 2;
    // fail_at counts calls from 1 and includes the interrupted ones: calls 1 and 2 are
    // interrupted, call 3 gets EIO.
    faults.fsync.fail_at = 3;
    faults.fsync.error = EIO;
    EXPECT_FALSE(fsync_descriptor(fd));
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(faults.fsync.calls, 3) << "no retry after an error other than EINTR";
}

TEST_F(SyncPrimitives, SyncDirectoryWithNoStateDirectoryMakesNoCall) {
    state_directory_fd = -1;
    EXPECT_FALSE(sync_directory());
    // With the fsync count at 0, EBADF has to come from sync_directory itself.
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(faults.fsync.calls, 0);
}

TEST_F(SyncPrimitives, SyncDirectorySyncsTheStateDirectory) {
    // An ordinary file's descriptor is enough here, since only the fsync calls are counted: three
    // interrupted plus one that succeeds.
    state_directory_fd = fd;
    faults.fsync.interruptions = 3;
    EXPECT_TRUE(sync_directory());
    EXPECT_EQ(faults.fsync.calls, 4);
}

// The rows fix the order: full sync first, fsync only if that fails, and success if either works.
TEST_F(SyncPrimitives, FullSyncOutcomes) {
    struct row {
        const char *what;
        bool full_sync_supported;
        int full_sync_interruptions;
        int full_sync_error;
        int fsync_error;
        bool result;
        int expected_errno;
        int expected_fsync_calls;
    } rows[] = {
        {"platform full sync succeeds", true, 0, 0, 0, true, 0, 0},
        {"interrupted full sync is repeated", true, 4, 0, 0, true, 0, 0},
        {"refused full sync falls back to fsync", false, 0, 0, 0, true, 0, 1},
        {"full sync fails, fsync succeeds", true, 0, EIO, 0, true, 0, 1},
        {"both fail: fsync's errno is kept", true, 0, ENOTSUP, EIO, false, EIO, 1},
    };
    for (const row &r : rows) {
        faults.full_sync = {};
        faults.fsync = {};
        // This flag sits outside the two structures reset above, so every row has to assign it.
        faults.full_sync_supported = r.full_sync_supported;
        faults.full_sync.interruptions = r.full_sync_interruptions;
        if (r.full_sync_error) {
            // Places the error on the first call after the interrupted ones; with 0 interruptions
            // that is call 1.
            faults.full_sync.fail_at = r.full_sync_interruptions + 1;
            faults.full_sync.error = r.full_sync_error;
        }
        if (r.fsync_error) {
            faults.fsync.fail_at = 1;
            faults.fsync.error = r.fsync_error;
        }
        EXPECT_EQ(sync_file_fully(fd), r.result) << r.what;
        // errno has no defined value after success, so expected_errno matters only in failing
        // rows.
        if (!r.result) {
            EXPECT_EQ(errno, r.expected_errno) << r.what;
        }
        EXPECT_EQ(faults.fsync.calls, r.expected_fsync_calls) << r.what;
        // F_GETFD returns -1 on a closed descriptor. The following rows reuse the same fd.
        EXPECT_NE(fcntl(fd, F_GETFD), -1) << r.what << ": the descriptor stays open";
    }
}

// Stages no full-sync fault, so the eight fsync calls depend on the fixture's starting state
// leading to the fallback.
TEST_F(SyncPrimitives, FallbackFsyncIsRepeatedWhileInterrupted) {
    faults.fsync.interruptions = 7;
    EXPECT_TRUE(sync_file_fully(fd));
    EXPECT_EQ(faults.fsync.calls, 8);
}

} // namespace
