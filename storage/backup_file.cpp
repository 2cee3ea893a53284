#include "storage/backup_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cli/file_safety.h"
#include "cli/paths.h"
#include "cli/state_directory.h"
#include "platform/cf_ref.h"
#include "platform/os.h"

namespace {

// Fills BUFFER from FD: valid when it is full; malformed when the file ends
// early, as it was shortened under us (errno untouched); failed on a read
// error (errno set).
backup_reading read_fully(int fd, uint8_t *buffer, size_t length) {
    size_t done = 0;
    while (done < length) {
        ssize_t got = os.read(fd, buffer + done, length - done);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return backup_reading::failed;
        if (got == 0)
            return backup_reading::malformed;
        done += static_cast<size_t>(got);
    }
    return backup_reading::valid;
}

// False on a write error (errno set) or a write that made no progress.
bool write_fully(int fd, const uint8_t *data, size_t length) {
    size_t done = 0;
    while (done < length) {
        ssize_t put = os.write(fd, data + done, length - done);
        if (put < 0 && errno == EINTR)
            continue;
        if (put == 0)
            errno = EIO; // no progress and no cause: do not leave a stale one
        if (put <= 0)
            return false;
        done += static_cast<size_t>(put);
    }
    return true;
}

bool has_backup_size(const struct stat &record) { return record.st_size >= 1 && record.st_size <= BACKUP_SIZE_LIMIT; }

// Puts the LENGTH bytes of the open backup in *DATA: valid, or why not as
// read_fully says, or failed with ENOMEM when memory is short. The read
// buffer is freed before returning, so that a large backup is not held
// twice while it is parsed.
backup_reading read_backup_data(int fd, size_t length, cf_ref<CFDataRef> *data) {
    uint8_t *buffer = static_cast<uint8_t *>(malloc(length));
    if (buffer == nullptr) {
        errno = ENOMEM;
        return backup_reading::failed;
    }
    backup_reading outcome = read_fully(fd, buffer, length);
    if (outcome == backup_reading::valid) {
        *data = cf_ref<CFDataRef>::adopt(CFDataCreate(kCFAllocatorDefault, buffer, static_cast<CFIndex>(length)));
        if (!*data) {
            errno = ENOMEM;
            outcome = backup_reading::failed;
        }
    }
    int cause = errno;
    free(buffer);
    errno = cause;
    return outcome;
}

// Checks and reads the open backup, as read_backup.
backup_reading read_open_backup(int fd, backup_envelope *record) {
    struct stat file;
    if (os.fstat(fd, &file) != 0)
        return backup_reading::failed;
    if (!is_root_private_file(file)) {
        errno = EPERM;
        return backup_reading::unsafe;
    }
    if (!has_backup_size(file)) {
        errno = EPERM;
        return backup_reading::malformed;
    }
    cf_ref<CFDataRef> data;
    backup_reading outcome = read_backup_data(fd, static_cast<size_t>(file.st_size), &data);
    if (outcome != backup_reading::valid)
        return outcome;
    CFErrorRef error = nullptr;
    errno = 0;
    auto root = cf_ref<CFPropertyListRef>::adopt(
        CFPropertyListCreateWithData(kCFAllocatorDefault, data.get(), kCFPropertyListImmutable, nullptr, &error));
    // Memory is the parser's only cause that is not the content's fault.
    bool out_of_memory = !root && errno == ENOMEM;
    auto error_owner = cf_ref<CFErrorRef>::adopt(error);
    // Only the parsed value is needed from here on.
    data.reset();
    if (out_of_memory) {
        errno = ENOMEM;
        return backup_reading::failed;
    }
    if (!root)
        return backup_reading::malformed;
    return decode_backup_envelope(root.get(), record) ? backup_reading::valid : backup_reading::malformed;
}

// Removes the temporary name after a failure, keeping the failure's cause
// in errno for the caller rather than the unlink's outcome.
void remove_temporary_file(const char *temporary_name, int cause) {
    os.unlinkat(state_directory_fd, temporary_name, 0);
    errno = cause;
}

// Gives the new file its owner and mode, which must depend neither on the
// creation mask nor on the directory, writes DATA and forces it to disk.
bool fill_temporary_file(int fd, const uint8_t *data, size_t length) {
    return os.fchown(fd, 0, 0) == 0 && os.fchmod(fd, 0600) == 0 && write_fully(fd, data, length) &&
           // Otherwise the rename could reach the disk before the data, and
           // a power cut would leave a torn backup under the final name.
           sync_file_fully(fd);
}

// Writes DATA to a new temporary file and renames it to the backup's name.
// False with errno set; the temporary name is gone on every path.
bool install_backup_file(const char *temporary_name, const uint8_t *data, size_t length) {
    int fd = os.openat(state_directory_fd, temporary_name, O_WRONLY | O_NOFOLLOW | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // Nothing of ours exists yet: an entry that already had this name
    // belongs to someone else and stays.
    if (fd < 0)
        return false;
    if (!fill_temporary_file(fd, data, length)) {
        int cause = errno;
        os.close(fd);
        remove_temporary_file(temporary_name, cause);
        return false;
    }
    // Exclusive: a backup that another transaction put in place first is
    // never replaced.
    if (os.close(fd) != 0 || os.rename_exclusive(state_directory_fd, temporary_name, BACKUP_FILE_NAME) != 0) {
        remove_temporary_file(temporary_name, errno);
        return false;
    }
    return true;
}

} // namespace

backup_reading read_backup(backup_envelope *record) {
    if (state_directory_fd < 0) {
        errno = EBADF;
        return backup_reading::failed;
    }
    int fd = os.openat(state_directory_fd, BACKUP_FILE_NAME, O_RDONLY | EXISTING_FILE_OPEN_FLAGS, 0);
    if (fd < 0) {
        if (errno == ENOENT)
            return backup_reading::absent;
        // O_NOFOLLOW refuses a link in the backup's place this way.
        return errno == ELOOP ? backup_reading::unsafe : backup_reading::failed;
    }
    backup_reading outcome = read_open_backup(fd, record);
    int cause = errno;
    os.close(fd);
    errno = cause;
    return outcome;
}

int load_backup(backup_envelope *record) {
    switch (read_backup(record)) {
    case backup_reading::valid: return 1;
    case backup_reading::absent: return 0;
    case backup_reading::unsafe:
    case backup_reading::malformed:
    case backup_reading::failed: break;
    }
    return -1;
}

bool durable_write_backup(CFDictionaryRef envelope) {
    if (state_directory_fd < 0) {
        errno = EBADF;
        return false;
    }
    CFErrorRef error = nullptr;
    auto data = cf_ref<CFDataRef>::adopt(
        CFPropertyListCreateData(kCFAllocatorDefault, envelope, kCFPropertyListBinaryFormat_v1_0, 0, &error));
    auto error_owner = cf_ref<CFErrorRef>::adopt(error);
    // These failures come from no system call, so errno is set here: left
    // alone it would still hold whatever an earlier call left there, EEXIST
    // from the lock file's creation above all, and the caller would take a
    // dictionary too large to back up for a lost race.
    if (!data) {
        errno = EINVAL;
        return false;
    }
    if (CFDataGetLength(data.get()) < 1 || CFDataGetLength(data.get()) > BACKUP_SIZE_LIMIT) {
        errno = EFBIG;
        return false;
    }

    char temporary_name[96];
    int length = snprintf(temporary_name, sizeof temporary_name, ".dns-original.%ld.%08x.tmp",
                          static_cast<long>(getpid()), static_cast<unsigned>(os.random32()));
    if (length < 0 || static_cast<size_t>(length) >= sizeof temporary_name) {
        errno = ENAMETOOLONG;
        return false;
    }
    if (!install_backup_file(temporary_name, CFDataGetBytePtr(data.get()), static_cast<size_t>(CFDataGetLength(data.get()))))
        return false;
    // Otherwise the rename itself can be lost on power failure.
    return sync_directory();
}
