#include "client/session_files.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "cli/paths.h"
#include "client/state_tree.h"

namespace ovrik_client {

namespace {

constexpr char RECORD_TEMPORARY_NAME[] = "session-target.new";
constexpr char RECORD_HEADER[] = "ovrik-dnsctl-session target record 1\n";
constexpr char QUARANTINE_PREFIX[] = "dns-original.quarantine.";
// A record is a few short lines; anything longer was not written by us.
constexpr size_t RECORD_MOST_BYTES = 256;
constexpr long LOCK_POLL_MS = 5;
// What the words of a record may be made of: a service identifier and
// dotted IPv4 addresses. They only need to look like one; target-matches
// applies the tool's own rules to them.
constexpr char SERVICE_LETTERS[] = "0123456789ABCDEFabcdef-";
constexpr char ADDRESS_LETTERS[] = "0123456789.";

// As the tool opens an existing file that must be regular: nothing
// followed, no stall on a FIFO, no controlling terminal.
constexpr int EXISTING_FILE_FLAGS = O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

// The tool's rule for its own files: a regular file owned by 0:0 with
// exactly 0600.
bool is_root_private_file(const struct stat &record) {
    return S_ISREG(record.st_mode) && record.st_uid == 0 && record.st_gid == 0 && (record.st_mode & 0777) == 0600;
}

void close_keeping_errno(int fd) {
    int cause = errno;
    ::close(fd);
    errno = cause;
}

// CRC-32 (the IEEE polynomial): a flipped bit anywhere in a record is
// caught, so damage reads as damage and never as other servers.
uint32_t crc32_of(const char *text, size_t length) {
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < length; i++) {
        crc ^= static_cast<unsigned char>(text[i]);
        for (int bit = 0; bit < 8; bit++)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// The body of a record: everything its check value covers.
int format_body(char *text, size_t size, const char *service, const char *dns1, const char *dns2) {
    bool two = dns2 != nullptr && dns2[0] != '\0';
    return snprintf(text, size, "%sservice %s\nservers %s%s%s\n", RECORD_HEADER, service, dns1, two ? " " : "",
                    two ? dns2 : "");
}

bool is_word_of(const char *text, size_t length, const char *allowed) {
    if (length == 0 || length > 63)
        return false;
    for (size_t i = 0; i < length; i++)
        if (strchr(allowed, text[i]) == nullptr || text[i] == '\0')
            return false;
    return true;
}

// Copies the LENGTH bytes at TEXT into OUT (SIZE bytes) when they are a
// word made of ALLOWED that fits with its terminator.
bool take_word(const char *text, size_t length, const char *allowed, char *out, size_t size) {
    if (length >= size || !is_word_of(text, length, allowed))
        return false;
    memcpy(out, text, length);
    out[length] = '\0';
    return true;
}

// Reads exactly the record format: header, "service S", "servers A[ B]",
// "check XXXXXXXX" over the lines before it. The words only need to look
// like a service and addresses: they are handed to target-matches, which
// applies the tool's own rules to them.
bool parse_record(const char *text, size_t length, target_record *record) {
    const char *check = nullptr;
    for (size_t i = 0; i + 6 <= length; i++)
        if ((i == 0 || text[i - 1] == '\n') && memcmp(text + i, "check ", 6) == 0)
            check = text + i;
    if (check == nullptr)
        return false;
    size_t body_length = static_cast<size_t>(check - text);
    char expected[32];
    snprintf(expected, sizeof expected, "check %08x\n", static_cast<unsigned>(crc32_of(text, body_length)));
    if (length - body_length != strlen(expected) || memcmp(check, expected, strlen(expected)) != 0)
        return false;
    size_t header_length = strlen(RECORD_HEADER);
    if (body_length < header_length || memcmp(text, RECORD_HEADER, header_length) != 0)
        return false;
    const char *line = text + header_length;
    const char *end = check;
    const char *service_end = static_cast<const char *>(memchr(line, '\n', static_cast<size_t>(end - line)));
    if (service_end == nullptr || strncmp(line, "service ", 8) != 0 ||
        !take_word(line + 8, static_cast<size_t>(service_end - line - 8), SERVICE_LETTERS,
                   record->service, sizeof record->service))
        return false;
    line = service_end + 1;
    const char *servers_end = static_cast<const char *>(memchr(line, '\n', static_cast<size_t>(end - line)));
    if (servers_end == nullptr || servers_end + 1 != end || strncmp(line, "servers ", 8) != 0)
        return false;
    const char *first = line + 8;
    const char *space = static_cast<const char *>(memchr(first, ' ', static_cast<size_t>(servers_end - first)));
    const char *first_end = space != nullptr ? space : servers_end;
    record->dns2[0] = '\0';
    if (!take_word(first, static_cast<size_t>(first_end - first), ADDRESS_LETTERS, record->dns1, sizeof record->dns1))
        return false;
    return space == nullptr || take_word(space + 1, static_cast<size_t>(servers_end - space - 1), ADDRESS_LETTERS,
                                         record->dns2, sizeof record->dns2);
}

bool write_all(int fd, const char *text, size_t length) {
    while (length > 0) {
        ssize_t written = ::write(fd, text, length);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            if (written == 0)
                errno = EIO;
            return false;
        }
        text += written;
        length -= static_cast<size_t>(written);
    }
    return true;
}

bool sleep_ms(long milliseconds) {
    timespec pause{milliseconds / 1000, (milliseconds % 1000) * 1000000L};
    while (nanosleep(&pause, &pause) != 0)
        if (errno != EINTR)
            return false;
    return true;
}

long long monotonic_ms() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

} // namespace

int open_session_directory(const char *path) {
    if (path != nullptr) {
        int fd = ::openat(AT_FDCWD, path, O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC, 0);
        if (fd < 0)
            return -1;
        struct stat record;
        if (::fstat(fd, &record) != 0) {
            close_keeping_errno(fd);
            return -1;
        }
        if (!S_ISDIR(record.st_mode) || record.st_uid != 0 || (record.st_mode & 077) != 0) {
            ::close(fd);
            errno = EPERM;
            return -1;
        }
        return fd;
    }
    return open_tool_state_directory();
}

int take_procedure_lock(int directory, long wait_ms) {
    int fd = ::openat(directory, PROCEDURE_LOCK_NAME, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    bool created = fd >= 0;
    if (!created && errno == EEXIST)
        fd = ::openat(directory, PROCEDURE_LOCK_NAME, O_RDWR | EXISTING_FILE_FLAGS, 0);
    if (fd < 0) {
        // A link or a directory under the lock's name is no passing
        // failure: it is there until an administrator removes it.
        if (errno == ELOOP || errno == EISDIR)
            errno = EPERM;
        return -1;
    }
    struct stat record;
    if ((created && (::fchown(fd, 0, 0) != 0 || ::fchmod(fd, 0600) != 0)) || ::fstat(fd, &record) != 0) {
        close_keeping_errno(fd);
        return -1;
    }
    if (!is_root_private_file(record)) {
        ::close(fd);
        errno = EPERM;
        return -1;
    }
    // Polled rather than waited for in flock: a blocking flock has no
    // bound, and a signal-based one would disturb the caller's handlers.
    long long give_up_at = monotonic_ms() + (wait_ms > 0 ? wait_ms : 0);
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
            return fd;
        if (errno != EWOULDBLOCK && errno != EINTR) {
            close_keeping_errno(fd);
            return -1;
        }
        long long left = give_up_at - monotonic_ms();
        if (left <= 0) {
            ::close(fd);
            errno = EWOULDBLOCK;
            return -1;
        }
        if (!sleep_ms(left < LOCK_POLL_MS ? left : LOCK_POLL_MS)) {
            close_keeping_errno(fd);
            return -1;
        }
    }
}

record_reading read_target_record(int directory, target_record *record) {
    int fd = ::openat(directory, TARGET_RECORD_NAME, O_RDONLY | EXISTING_FILE_FLAGS, 0);
    if (fd < 0) {
        if (errno == ENOENT)
            return record_reading::absent;
        // A link or a directory under the record's name is not a record.
        return errno == ELOOP || errno == EISDIR ? record_reading::damaged : record_reading::failed;
    }
    struct stat status;
    if (::fstat(fd, &status) != 0) {
        close_keeping_errno(fd);
        return record_reading::failed;
    }
    if (!is_root_private_file(status) || status.st_size <= 0 ||
        static_cast<size_t>(status.st_size) > RECORD_MOST_BYTES) {
        ::close(fd);
        return record_reading::damaged;
    }
    char text[RECORD_MOST_BYTES + 1];
    size_t length = 0;
    for (;;) {
        ssize_t got = ::read(fd, text + length, sizeof text - length);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            close_keeping_errno(fd);
            return record_reading::failed;
        }
        if (got == 0 || length + static_cast<size_t>(got) == sizeof text)
            break;
        length += static_cast<size_t>(got);
    }
    ::close(fd);
    return length != static_cast<size_t>(status.st_size) || !parse_record(text, length, record)
               ? record_reading::damaged
               : record_reading::valid;
}

bool write_target_record(int directory, const char *service, const char *dns1, const char *dns2) {
    // Only what a record can be read back as: a word that could change the
    // record's lines would otherwise come back as damage, or as other
    // servers.
    bool two = dns2 != nullptr && dns2[0] != '\0';
    if (!is_word_of(service, strlen(service), SERVICE_LETTERS) || !is_word_of(dns1, strlen(dns1), ADDRESS_LETTERS) ||
        (two && !is_word_of(dns2, strlen(dns2), ADDRESS_LETTERS))) {
        errno = EINVAL;
        return false;
    }
    char text[RECORD_MOST_BYTES + 1];
    int body = format_body(text, sizeof text, service, dns1, dns2);
    if (body < 0 || static_cast<size_t>(body) + 16 > RECORD_MOST_BYTES) {
        errno = EINVAL;
        return false;
    }
    snprintf(text + body, sizeof text - static_cast<size_t>(body), "check %08x\n",
             static_cast<unsigned>(crc32_of(text, static_cast<size_t>(body))));
    size_t length = strlen(text);
    // The procedure lock keeps every other writer out; a temporary file
    // left by a crash is simply replaced.
    if (::unlinkat(directory, RECORD_TEMPORARY_NAME, 0) != 0 && errno != ENOENT)
        return false;
    int fd = ::openat(directory, RECORD_TEMPORARY_NAME, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    // The data before the rename, and the rename before apply runs: after
    // a crash the record is either the old one or this one, whole.
    bool written = ::fchown(fd, 0, 0) == 0 && ::fchmod(fd, 0600) == 0 && write_all(fd, text, length) &&
                   sync_fully(fd);
    int cause = errno;
    ::close(fd);
    if (written && renameat(directory, RECORD_TEMPORARY_NAME, directory, TARGET_RECORD_NAME) == 0)
        return fsync(directory) == 0;
    if (written)
        cause = errno;
    ::unlinkat(directory, RECORD_TEMPORARY_NAME, 0);
    errno = cause;
    return false;
}

bool remove_target_record(int directory) {
    return ::unlinkat(directory, TARGET_RECORD_NAME, 0) == 0 || errno == ENOENT;
}

bool look_for_backup(int directory, bool *present) {
    struct stat record;
    if (::fstatat(directory, BACKUP_FILE_NAME, &record, AT_SYMLINK_NOFOLLOW) == 0) {
        *present = true;
        return true;
    }
    if (errno != ENOENT)
        return false;
    *present = false;
    return true;
}

int list_quarantined_backups(int directory, char *names, size_t size) {
    int fd = ::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    DIR *listing = fdopendir(fd);
    if (listing == nullptr) {
        close_keeping_errno(fd);
        return -1;
    }
    int found = 0;
    size_t used = 0;
    errno = 0;
    while (const dirent *entry = readdir(listing)) {
        size_t length = strlen(entry->d_name);
        if (strncmp(entry->d_name, QUARANTINE_PREFIX, sizeof QUARANTINE_PREFIX - 1) != 0 || used + length + 1 > size)
            continue;
        memcpy(names + used, entry->d_name, length + 1);
        used += length + 1;
        found++;
    }
    int cause = errno;
    closedir(listing);
    errno = cause;
    return cause == 0 ? found : -1;
}

} // namespace ovrik_client
