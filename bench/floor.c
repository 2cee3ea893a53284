/* The floor: what a run of each command cannot do without. It makes the
 * system calls that the command's guarantees rest on, in the tool's order
 * (start-up checks and syncs of the directory tree, the lock, the backup
 * read, the store's files read and written as the store substitute does it,
 * the durable write, the directory sync) and nothing else: no parsing, no
 * property-list values, no validation, no messages. It follows the path
 * that the bench's scenario of each command takes, and decides only what
 * needs no parsing (a missing backup).
 *
 * Built like any small C program on this system (dynamic libc, PIE), so
 * that the tool's cost over it is what the tool adds, not what the platform
 * charges every process.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

/* Performs the checks, locking, file reads, renames and syncs of one command and returns its
   outcome as the exit status. main opens and syncs the state directory, takes the lock, and only
   then lets dispatch choose the command. The helpers share the static state below: read_backup
   fills the buffer that uuid_in_backup searches, and name_entry sets the file name that read_store
   and write_store use. So state_fd must be open before any backup step, and name_entry must run
   before any store step. */
#define APP_SUPPORT "/Library/Application Support"
#define PRODUCT APP_SUPPORT "/OVRIK VPN"
#define STATE PRODUCT "/state"
#define STORE "/run/ovrik-dynamic-store"
#define BACKUP "dns-original.plist"
#define UUID_LENGTH 36
#define BUFFER_SIZE (1u << 20) + 1

#define DIRECTORY_FLAGS (O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC)

static int state_fd = -1;
static int lock_fd = -1;
static char backup[BUFFER_SIZE];
static size_t backup_length;
static char entry[BUFFER_SIZE];
static size_t entry_length;
/* Two digits per key byte: the key has at most 27 + 36 = 63 characters, so 126 digits and a NUL
   fit in these 128 bytes. */
static char entry_name[2 * (sizeof "Setup:/Network/Service//DNS" + UUID_LENGTH)];

static const char hex[] = "0123456789abcdef";

/* Writes exactly eight digits and no NUL: 0x2f becomes 0000002f. */
static void put_hex32(char *out, uint32_t value) {
    for (int i = 7; i >= 0; i--, value >>= 4)
        out[i] = hex[value & 0xf];
}

/* Collects digits lowest first, then copies them out reversed; the do loop gives 0 its one digit.
   Adds no NUL and returns the position after the last digit. */
static char *put_decimal(char *out, unsigned long value) {
    char digits[24];
    int n = 0;
    do
        digits[n++] = (char)('0' + value % 10);
    while (value /= 10);
    while (n > 0)
        *out++ = digits[--n];
    return out;
}

static int open_tree(void) {
    struct stat record;
    if (lstat(APP_SUPPORT, &record) != 0 || lstat(PRODUCT, &record) != 0 || lstat(STATE, &record) != 0)
        return 0;
    int app_fd = open(APP_SUPPORT, DIRECTORY_FLAGS);
    int product_fd = open(PRODUCT, DIRECTORY_FLAGS);
    state_fd = open(STATE, DIRECTORY_FLAGS);
    if (app_fd < 0 || product_fd < 0 || state_fd < 0)
        return 0;
    /* Syncs from the innermost directory outwards, stopping at the first failure. state_fd stays
       open because later steps work relative to it. */
    int synced = fsync(state_fd) == 0 && fsync(product_fd) == 0 && fsync(app_fd) == 0;
    close(app_fd);
    close(product_fd);
    return synced;
}

static int take_lock(void) {
    lock_fd = openat(state_fd, "dnsctl.lock", O_RDWR | O_NOFOLLOW | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    /* The name may already exist, which O_EXCL refuses, so a failed creation is followed by a
       plain open. */
    if (lock_fd < 0)
        lock_fd = openat(state_fd, "dnsctl.lock", O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    struct stat record;
    return lock_fd >= 0 && fstat(lock_fd, &record) == 0 && flock(lock_fd, LOCK_EX) == 0;
}

/* 1 read, 0 absent, -1 failed. */
static int read_backup(void) {
    int fd = openat(state_fd, BACKUP, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return errno == ENOENT ? 0 : -1;
    struct stat record;
    /* The size is checked first so that the read cannot overrun backup; a short read counts as a
       failure and leaves backup_length at 0. */
    int ok = fstat(fd, &record) == 0 && (size_t)record.st_size < sizeof backup &&
             read(fd, backup, (size_t)record.st_size) == record.st_size;
    backup_length = ok ? (size_t)record.st_size : 0;
    close(fd);
    return ok ? 1 : -1;
}

/* The store names a key's file by the hexadecimal of the key. */
static void name_entry(const char *uuid) {
    char key[sizeof entry_name / 2];
    int length = snprintf(key, sizeof key, "Setup:/Network/Service/%.36s/DNS", uuid);
    for (int i = 0; i < length; i++) {
        /* The unsigned cast keeps a byte above 0x7f from giving a negative index. 'S', 0x53,
           becomes the digits 53. */
        entry_name[2 * i] = hex[(unsigned char)key[i] >> 4];
        entry_name[2 * i + 1] = hex[key[i] & 0xf];
    }
    entry_name[2 * length] = '\0';
}

/* The backup names its service: the 36 characters after the string marker. */
static const char *uuid_in_backup(void) {
    static const char marker[] = {0x5f, 0x10, UUID_LENGTH};
    const char *at = memmem(backup, backup_length, marker, sizeof marker);
    /* Takes the first match only, and only if all 36 characters lie within the bytes read. The
       result points into backup without a NUL of its own; name_entry's %.36s bounds its use. */
    return at != NULL && (size_t)(at - backup) + 3 + UUID_LENGTH <= backup_length ? at + 3 : NULL;
}

/* Succeeds once the directory opens, even if the entry is absent or too large; entry_length is
   then 0. */
static int read_store(void) {
    int dir_fd = open(STORE, DIRECTORY_FLAGS);
    struct stat record;
    if (dir_fd < 0 || fstat(dir_fd, &record) != 0)
        return 0;
    int fd = openat(dir_fd, entry_name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    entry_length = 0;
    if (fd >= 0) {
        ssize_t got = 0;
        /* Reads until nothing more comes, asking for one byte beyond the recorded size: for 300
           bytes, a read of 301 gets 300, then a read of 1 gets 0. */
        if (fstat(fd, &record) == 0 && (size_t)record.st_size < sizeof entry)
            do
                entry_length += (size_t)got;
            while ((got = read(fd, entry + entry_length, (size_t)record.st_size + 1 - entry_length)) > 0);
        close(fd);
    }
    close(dir_fd);
    return 1;
}

/* Writes a temporary file in the same directory and renames it over the entry, so a reader finds
   the old content or the new, not a mixture. Unlike write_backup, it syncs nothing. */
static int write_store(const char *bytes, size_t length) {
    if (geteuid() != 0 || (mkdir(STORE, 0755) != 0 && errno != EEXIST))
        return 0;
    int dir_fd = open(STORE, DIRECTORY_FLAGS);
    struct stat record;
    if (dir_fd < 0 || fstat(dir_fd, &record) != 0)
        return 0;
    char temporary[] = ".new-0000000000000000";
    put_hex32(temporary + 5, arc4random());
    put_hex32(temporary + 13, arc4random());
    int fd = openat(dir_fd, temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    /* main's umask of 077 cuts the mode given to openat down to 0600, so fchmod has to set 0644. */
    int ok = fd >= 0 && fchown(fd, 0, 0) == 0 && fchmod(fd, 0644) == 0 && write(fd, bytes, length) == (ssize_t)length;
    /* close precedes the test of ok, so the descriptor is closed even after a failed write, while
       the rename needs every step to have succeeded. */
    ok = fd >= 0 && close(fd) == 0 && ok && renameat(dir_fd, temporary, dir_fd, entry_name) == 0;
    close(dir_fd);
    return ok;
}

/* Below 15 the length sits in the marker's low four bits: SearchOrder, 11 characters, starts with
   0x5b. ServerAddresses has 15 and takes the long form, 5f 10 0f. */
static char *put_string(char *p, const char *text) {
    size_t length = strlen(text);
    if (length < 15) {
        *p++ = (char)(0x50 | length);
    } else {
        *p++ = 0x5f;
        *p++ = 0x10;
        *p++ = (char)length;
    }
    memcpy(p, text, length);
    return p + length;
}

/* The target dictionary of one or two addresses as a binary property list:
 * the bytes apply writes to the store, or as many. */
static size_t target_bytes(char *out, int count, char **addresses) {
    size_t offsets[8];
    int objects = 0;
    char *p = out;
    memcpy(p, "bplist00", 8);
    p += 8;
    offsets[objects++] = (size_t)(p - out);
    /* Object 0, a dictionary of two pairs: key references 1 and 2, then value references 3 (the
       array) and 4 + count (the number after the addresses). */
    const char dictionary[] = {(char)0xd2, 1, 2, 3, (char)(4 + count)};
    memcpy(p, dictionary, sizeof dictionary);
    p += sizeof dictionary;
    offsets[objects++] = (size_t)(p - out);
    p = put_string(p, "ServerAddresses");
    offsets[objects++] = (size_t)(p - out);
    p = put_string(p, "SearchOrder");
    offsets[objects++] = (size_t)(p - out);
    *p++ = (char)(0xa0 | count);
    for (int i = 0; i < count; i++)
        *p++ = (char)(4 + i);
    for (int i = 0; i < count; i++) {
        offsets[objects++] = (size_t)(p - out);
        p = put_string(p, addresses[i]);
    }
    offsets[objects++] = (size_t)(p - out);
    const char search_order[] = {0x11, 0x13, (char)0x88};
    memcpy(p, search_order, sizeof search_order);
    p += sizeof search_order;
    size_t table = (size_t)(p - out);
    for (int i = 0; i < objects; i++)
        *p++ = (char)offsets[i];
    /* The two ones say that table offsets and object references take one byte each; the top object
       is 0, the dictionary. */
    const char trailer[32] = {0, 0, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, (char)objects,
                              0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, (char)table};
    memcpy(p, trailer, sizeof trailer);
    return (size_t)(p - out) + sizeof trailer;
}

static int write_backup(const char *bytes, size_t length) {
    char name[96] = ".dns-original.";
    char *p = put_decimal(name + 14, (unsigned long)getpid());
    *p++ = '.';
    put_hex32(p, arc4random());
    memcpy(p + 8, ".tmp", 5);
    int fd = openat(state_fd, name, O_WRONLY | O_NOFOLLOW | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    /* The content is synced before the rename and the directory after it, so the final name does
       not become durable ahead of its bytes. */
    int ok = fd >= 0 && fchown(fd, 0, 0) == 0 && fchmod(fd, 0600) == 0 && write(fd, bytes, length) == (ssize_t)length &&
             fsync(fd) == 0;
    ok = fd >= 0 && close(fd) == 0 && ok && renameat2(state_fd, name, state_fd, BACKUP, RENAME_NOREPLACE) == 0;
    return ok && fsync(state_fd) == 0;
}

static int snapshot(int argc, char **argv) {
    static char envelope[2 * BUFFER_SIZE];
    /* An existing backup stops the command as a failed read does; RENAME_NOREPLACE in write_backup
       also keeps one from being overwritten. */
    if (argc < 4 || read_backup() != 0)
        return 78;
    name_entry(argv[2]);
    if (!read_store())
        return 69;
    /* Bytes of the size of an envelope: what is written matters less
     * than how it is made durable. */
    memcpy(envelope, entry, entry_length);
    size_t length = entry_length + target_bytes(envelope + entry_length, argc - 3, argv + 3);
    return write_backup(envelope, length) ? 0 : 74;
}

static int apply(int argc, char **argv) {
    char target[128];
    if (argc < 4 || read_backup() != 1)
        return 78;
    name_entry(argv[2]);
    size_t length = target_bytes(target, argc - 3, argv + 3);
    if (!read_store() || !read_store() || !write_store(target, length) || !read_store())
        return 69;
    return 0;
}

/* The bench runs it with the target in force; the answer is the scenario's. */
static int target_matches(int argc, char **argv) {
    if (argc < 4)
        return 64;
    name_entry(argv[2]);
    return read_store() ? 0 : 69;
}

static int restore(void) {
    int loaded = read_backup();
    if (loaded <= 0)
        return loaded == 0 ? 0 : 78;
    const char *uuid = uuid_in_backup();
    if (uuid == NULL)
        return 78;
    name_entry(uuid);
    /* Puts back bytes of the original's size; which bytes is no cost. */
    if (!read_store() || !read_store() || !write_store(backup, backup_length / 2) || !read_store())
        return 69;
    return 0;
}

static int discard_backup(void) {
    int loaded = read_backup();
    if (loaded <= 0)
        return loaded == 0 ? 0 : 78;
    const char *uuid = uuid_in_backup();
    if (uuid == NULL)
        return 78;
    name_entry(uuid);
    if (!read_store() || !read_store())
        return 69;
    return unlinkat(state_fd, BACKUP, 0) == 0 && fsync(state_fd) == 0 ? 0 : 74;
}

static int quarantine_backup(void) {
    struct stat record;
    if (fstatat(state_fd, BACKUP, &record, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? 0 : 74;
    struct timespec now;
    if (clock_gettime(CLOCK_REALTIME, &now) != 0)
        return 74;
    char line[256] = STATE "/dns-original.quarantine.";
    /* sizeof counts the NUL, which here skips the slash: name is the bare file name within line. */
    char *name = line + sizeof STATE;
    char *p = put_decimal(line + sizeof STATE "/dns-original.quarantine." - 1, (unsigned long)now.tv_sec);
    *p++ = '.';
    /* Nine digits with leading zeros: 5000000 ns gives 005000000. */
    for (long digit = 100000000; digit > 0; digit /= 10)
        *p++ = (char)('0' + now.tv_nsec / digit % 10);
    *p++ = '.';
    put_hex32(p, arc4random());
    memcpy(p + 8, ".plist", 7);
    if (renameat2(state_fd, BACKUP, state_fd, name, RENAME_NOREPLACE) != 0 || fsync(state_fd) != 0)
        return 74;
    /* Steps over the eight digits and ".plist" to the NUL, which the rename needed and the newline
       now replaces. */
    p += 8 + 6;
    *p++ = '\n';
    (void)!write(STDOUT_FILENO, line, (size_t)(p - line));
    return 0;
}

static int sync_state(int argc, char **argv) {
    if (argc != 3)
        return 64;
    char name[32];
    snprintf(name, sizeof name, "%s.state", argv[2]);
    int fd = openat(state_fd, name, O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    /* A state file that cannot be opened is passed over, and the directory is still synced. */
    if (fd >= 0) {
        struct stat record;
        int ok = fstat(fd, &record) == 0 && fsync(fd) == 0;
        if (close(fd) != 0 || !ok)
            return 74;
    }
    return fsync(state_fd) == 0 ? 0 : 74;
}

static int dispatch(int argc, char **argv) {
    const char *word = argv[1];
    if (strcmp(word, "snapshot") == 0)
        return snapshot(argc, argv);
    if (strcmp(word, "apply") == 0)
        return apply(argc, argv);
    if (strcmp(word, "target-matches") == 0)
        return target_matches(argc, argv);
    if (strcmp(word, "restore") == 0)
        return restore();
    if (strcmp(word, "discard-backup") == 0)
        return discard_backup();
    if (strcmp(word, "quarantine-backup") == 0)
        return quarantine_backup();
    if (strcmp(word, "sync-state") == 0)
        return sync_state(argc, argv);
    return 64;
}

int main(int argc, char **argv) {
    if (getuid() != 0 || geteuid() != 0)
        return 77;
    if (argc <= 1)
        return 64;
    umask(077);
    if (!open_tree())
        return 74;
    int status = take_lock() ? dispatch(argc, argv) : 74;
    /* take_lock can fail after opening the file, so the descriptor is tested rather than the
       result. */
    if (lock_fd >= 0) {
        flock(lock_fd, LOCK_UN);
        close(lock_fd);
    }
    close(state_fd);
    return status;
}
