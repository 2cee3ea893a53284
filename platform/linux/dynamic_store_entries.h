// The dynamic store's files: one directory, one file per key. Internal to the
// store substitute; nothing outside platform/linux/ includes this.
//
// Every call works relative to a descriptor of the store directory, opened
// and verified once per operation, so that a directory swapped for a link
// mid-operation cannot redirect a read or a write. The store stands in for a
// separate system service, so these calls go straight to the kernel rather
// than through the tool's `os` table: a test that makes the tool's Nth open
// fail must not also break the "other process" that the store is. The
// store's own fault plan (dynamic_store_testing.h) can shorten their reads
// and writes instead.
#pragma once

#include <limits.h>
#include <stddef.h>
#include <stdint.h>

// A key becomes the lower-case hexadecimal of its UTF-8 bytes, so it must be
// at most half a file name long.
constexpr size_t store_max_key_bytes = NAME_MAX / 2;
// Values larger than this are neither written nor read: a reader must not be
// made to swallow an arbitrarily large file.
constexpr size_t store_max_value_bytes = 4u << 20;

// The directory in force: the fixed one under /run, or the one a unit test
// chose. Never null.
const char *store_directory_path(void);

// Writes the entry name of a key into `name` (NAME_MAX + 1 bytes, terminated).
// False when the key is empty, too long or holds a zero byte.
bool encode_entry_name(const char *key, size_t length, char *name);
// Decodes an entry name into `key` (store_max_key_bytes + 1 bytes, terminated)
// and its length. False for anything that encode_entry_name cannot have
// written (temporary files, strays): the caller skips it.
bool decode_entry_name(const char *name, char *key, size_t *length);

// Opens the store directory for reading and checks that it is safe: a real
// directory (not a link), owned by root, writable by no one else. Returns the
// descriptor, which the caller closes, or -1 with errno ENOENT when there is
// no store yet, EPERM when it is unsafe, or the cause of a failed call.
int open_store_directory(void);
// As open_store_directory, but creates the directory (0:0, 0755) when absent.
int open_or_create_store_directory(void);

// Reads one entry in full. Returns true with `*bytes` (malloc'd, the caller
// frees) and `*length`; false with errno ENOENT when the entry is absent,
// EPERM when it is not a regular root-owned file that only root may write,
// EFBIG when it is larger than store_max_value_bytes, or the cause of a
// failed call.
bool read_store_entry(int dir_fd, const char *name, uint8_t **bytes, size_t *length);
// Replaces (or creates) one entry with these bytes through a fresh temporary
// file and a rename, so that a reader sees the old value or the new one,
// never a mix. False with errno on failure; the old value is then untouched
// and no temporary file is left behind.
bool replace_store_entry(int dir_fd, const char *name, const uint8_t *bytes, size_t length);
// Removes one entry. False with errno ENOENT when it is absent.
bool remove_store_entry(int dir_fd, const char *name);
// Calls `visit` with the key of every entry (in directory order; the key is
// lent for the call and terminated), skipping names that are no key. Stops
// early and returns false when `visit` does; false with errno when the
// directory cannot be read. Does not close dir_fd.
bool for_each_store_key(int dir_fd, bool (*visit)(const char *key, size_t length, void *context),
                        void *context);
