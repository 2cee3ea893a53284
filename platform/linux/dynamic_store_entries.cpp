// The dynamic store's directory and entry files.
#include "platform/linux/dynamic_store_entries.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/linux/dynamic_store_hooks.h"

namespace {

constexpr int directory_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr mode_t directory_mode = 0755;
constexpr mode_t entry_mode = 0644;
constexpr int temporary_name_attempts = 8;

constexpr char hex_digits[] = "0123456789abcdef";

// Both digits of every byte, so that naming an entry (four times in a
// command that writes) is one look-up per key byte.
struct hex_pairs {
    char digits[256][2];
};
constexpr hex_pairs make_hex_pairs() {
    hex_pairs pairs = {};
    for (int byte = 0; byte < 256; ++byte) {
        pairs.digits[byte][0] = hex_digits[byte >> 4];
        pairs.digits[byte][1] = hex_digits[byte & 0xf];
    }
    return pairs;
}
constexpr hex_pairs hex_of_byte = make_hex_pairs();

// Upper-case digits are refused so that each key has exactly one name.
int hex_value(char digit) {
    if (digit >= '0' && digit <= '9')
        return digit - '0';
    if (digit >= 'a' && digit <= 'f')
        return digit - 'a' + 10;
    return -1;
}

void close_keeping_errno(int fd) {
    int saved = errno;
    close(fd);
    errno = saved;
}

// Only root may be able to change what a key holds, directly or by moving
// entries about; anything else could plant DNS settings for the tool.
bool is_root_only_writable(const struct stat &record) {
    return record.st_uid == 0 && (record.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Returns fd itself when it is a safe store directory; otherwise closes it
// and returns -1 with errno EPERM (or the cause of a failed fstat).
int keep_if_safe_directory(int fd) {
    struct stat record;
    if (fstat(fd, &record) != 0) {
        close_keeping_errno(fd);
        return -1;
    }
    if (!S_ISDIR(record.st_mode) || !is_root_only_writable(record)) {
        close(fd);
        errno = EPERM;
        return -1;
    }
    return fd;
}

// Gives a directory this call just made the owner and mode that readers
// check for, whatever the creator's umask and group were.
bool claim_new_directory(const char *path) {
    int fd = open(path, directory_flags);
    if (fd < 0)
        return false;
    if (fchown(fd, 0, 0) != 0 || fchmod(fd, directory_mode) != 0) {
        close_keeping_errno(fd);
        return false;
    }
    close(fd);
    return true;
}

// Creates a temporary entry under a fresh random name, written into
// `name` (at least 32 bytes). Returns its descriptor or -1 with errno.
int create_temporary_entry(int dir_fd, char *name) {
    for (int attempt = 0; attempt < temporary_name_attempts; ++attempt) {
        // The leading dot keeps it out of the key namespace: hex never starts with one.
        snprintf(name, 32, ".new-%08x%08x", arc4random(), arc4random());
        int fd = openat(dir_fd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, entry_mode);
        if (fd < 0 && errno == EEXIST)
            continue;
        if (fd < 0)
            return -1;
        if (fchown(fd, 0, 0) != 0 || fchmod(fd, entry_mode) != 0) {
            close_keeping_errno(fd);
            unlinkat(dir_fd, name, 0);
            return -1;
        }
        return fd;
    }
    errno = EEXIST;
    return -1;
}

bool write_fully(int fd, const uint8_t *bytes, size_t length) {
    while (length > 0) {
        ssize_t written = write(fd, bytes, store_transfer_length(length));
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0)
            return false;
        if (written == 0) {
            errno = EIO;
            return false;
        }
        bytes += written;
        length -= static_cast<size_t>(written);
    }
    return true;
}

// Reads until end of file into `buffer` of `capacity` bytes. Returns the
// count, or -1 with errno; EIO when the file holds more than fits, which
// only happens if it changed since it was measured.
ssize_t read_to_end(int fd, uint8_t *buffer, size_t capacity) {
    size_t total = 0;
    for (;;) {
        if (total == capacity) {
            errno = EIO;
            return -1;
        }
        ssize_t got = read(fd, buffer + total, store_transfer_length(capacity - total));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return -1;
        if (got == 0)
            return static_cast<ssize_t>(total);
        total += static_cast<size_t>(got);
    }
}

} // namespace

bool encode_entry_name(const char *key, size_t length, char *name) {
    if (length == 0 || length > store_max_key_bytes || memchr(key, '\0', length) != nullptr)
        return false;
    for (size_t i = 0; i < length; ++i)
        memcpy(name + 2 * i, hex_of_byte.digits[static_cast<unsigned char>(key[i])], 2);
    name[2 * length] = '\0';
    return true;
}

bool decode_entry_name(const char *name, char *key, size_t *length) {
    size_t name_length = strlen(name);
    if (name_length == 0 || name_length % 2 != 0 || name_length / 2 > store_max_key_bytes)
        return false;
    for (size_t i = 0; i < name_length / 2; ++i) {
        int high = hex_value(name[2 * i]);
        int low = hex_value(name[2 * i + 1]);
        if (high < 0 || low < 0 || (high | low) == 0)
            return false;
        key[i] = static_cast<char>(high << 4 | low);
    }
    key[name_length / 2] = '\0';
    *length = name_length / 2;
    return true;
}

int open_store_directory(void) {
    int fd = open(store_directory_path(), directory_flags);
    if (fd < 0) {
        // A link or a non-directory where the store should be is not "no store".
        if (errno == ELOOP || errno == ENOTDIR)
            errno = EPERM;
        return -1;
    }
    return keep_if_safe_directory(fd);
}

int open_or_create_store_directory(void) {
    const char *path = store_directory_path();
    if (mkdir(path, directory_mode) == 0) {
        // Left as the umask made it, the store could pass the safety check
        // yet be unreadable to everyone but root: better no store at all.
        if (!claim_new_directory(path)) {
            int saved = errno;
            rmdir(path);
            errno = saved;
            return -1;
        }
    } else if (errno != EEXIST) {
        return -1;
    }
    return open_store_directory();
}

bool read_store_entry(int dir_fd, const char *name, uint8_t **bytes, size_t *length) {
    // O_NONBLOCK: a FIFO planted under a key name must not hang the reader.
    int fd = openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ELOOP)
            errno = EPERM;
        return false;
    }
    struct stat record;
    if (fstat(fd, &record) != 0) {
        close_keeping_errno(fd);
        return false;
    }
    if (!S_ISREG(record.st_mode) || !is_root_only_writable(record)) {
        close(fd);
        errno = EPERM;
        return false;
    }
    if (static_cast<uint64_t>(record.st_size) > store_max_value_bytes) {
        close(fd);
        errno = EFBIG;
        return false;
    }
    // One byte more than the size, so that a file that grew is noticed.
    size_t capacity = static_cast<size_t>(record.st_size) + 1;
    uint8_t *buffer = static_cast<uint8_t *>(malloc(capacity));
    if (buffer == nullptr) {
        close(fd);
        errno = ENOMEM;
        return false;
    }
    ssize_t got = read_to_end(fd, buffer, capacity);
    close_keeping_errno(fd);
    if (got < 0) {
        int saved = errno;
        free(buffer);
        errno = saved;
        return false;
    }
    *bytes = buffer;
    *length = static_cast<size_t>(got);
    return true;
}

bool replace_store_entry(int dir_fd, const char *name, const uint8_t *bytes, size_t length) {
    char temporary[32];
    int fd = create_temporary_entry(dir_fd, temporary);
    if (fd < 0)
        return false;
    // No fsync: the store is volatile by design and starts empty at boot, so
    // only the atomic rename matters, not surviving a crash.
    bool written = write_fully(fd, bytes, length);
    if (close(fd) != 0)
        written = false;
    if (!written || renameat(dir_fd, temporary, dir_fd, name) != 0) {
        int saved = errno;
        unlinkat(dir_fd, temporary, 0);
        errno = saved;
        return false;
    }
    return true;
}

bool remove_store_entry(int dir_fd, const char *name) { return unlinkat(dir_fd, name, 0) == 0; }

bool for_each_store_key(int dir_fd, bool (*visit)(const char *key, size_t length, void *context),
                        void *context) {
    // A description of its own, so that reading entries does not move dir_fd.
    int fd = openat(dir_fd, ".", directory_flags);
    if (fd < 0)
        return false;
    DIR *directory = fdopendir(fd);
    if (directory == nullptr) {
        close_keeping_errno(fd);
        return false;
    }
    char key[store_max_key_bytes + 1];
    bool completed = true;
    for (;;) {
        errno = 0;
        struct dirent *entry = readdir(directory);
        if (entry == nullptr) {
            completed = errno == 0;
            break;
        }
        size_t length = 0;
        if (decode_entry_name(entry->d_name, key, &length) && !visit(key, length, context)) {
            completed = false;
            break;
        }
    }
    int saved = errno;
    closedir(directory);
    errno = saved;
    return completed;
}
