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

// Fills BUFFER from FD. False on a read error (errno set) or when the file
// ends early (errno untouched): it was shortened under us.
bool read_fully(int fd, uint8_t *buffer, size_t length) {
    size_t done = 0;
    while (done < length) {
        ssize_t got = os.read(fd, buffer + done, length - done);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        done += static_cast<size_t>(got);
    }
    return true;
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

// The LENGTH bytes of the open backup as a data value; none when a read
// fails (errno set), the file ends early (errno untouched) or the value
// cannot be made. The read buffer is freed before returning, so that a
// large backup is not held twice while it is parsed.
cf_ref<CFDataRef> read_backup_data(int fd, size_t length) {
    uint8_t *buffer = static_cast<uint8_t *>(malloc(length));
    if (buffer == nullptr)
        return {};
    cf_ref<CFDataRef> data;
    if (read_fully(fd, buffer, length))
        data = cf_ref<CFDataRef>::adopt(CFDataCreate(kCFAllocatorDefault, buffer, static_cast<CFIndex>(length)));
    free(buffer);
    return data;
}

// Checks and reads the open backup: 1 or -1, as load_backup.
int read_open_backup(int fd, backup_envelope *record) {
    struct stat file;
    if (os.fstat(fd, &file) != 0)
        return -1;
    if (!is_root_private_file(file) || !has_backup_size(file)) {
        errno = EPERM;
        return -1;
    }
    auto data = read_backup_data(fd, static_cast<size_t>(file.st_size));
    if (!data)
        return -1;
    CFErrorRef error = nullptr;
    auto root = cf_ref<CFPropertyListRef>::adopt(
        CFPropertyListCreateWithData(kCFAllocatorDefault, data.get(), kCFPropertyListImmutable, nullptr, &error));
    auto error_owner = cf_ref<CFErrorRef>::adopt(error);
    // Only the parsed value is needed from here on.
    data.reset();
    if (!root)
        return -1;
    return decode_backup_envelope(root.get(), record) ? 1 : -1;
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

int load_backup(backup_envelope *record) {
    if (state_directory_fd < 0) {
        errno = EBADF;
        return -1;
    }
    int fd = os.openat(state_directory_fd, BACKUP_FILE_NAME, O_RDONLY | EXISTING_FILE_OPEN_FLAGS, 0);
    if (fd < 0)
        return errno == ENOENT ? 0 : -1;
    int result = read_open_backup(fd, record);
    int cause = errno;
    os.close(fd);
    errno = cause;
    return result;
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
