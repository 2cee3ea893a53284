// The backup file "dns-original.plist" in the state directory: written once,
// durably and exclusively; read only when it is root's and decodes.
#pragma once

#include "platform/frameworks.h"
#include "storage/backup_envelope.h"

// The limit on both sides: a larger file was not written by the tool.
constexpr long BACKUP_SIZE_LIMIT = 1048576;

// Reads and decodes the backup into RECORD.
//   1  the backup exists, is root-private, of 1 to 1048576 bytes, and
//      decodes; RECORD owns its two references;
//   0  there is no backup (errno ENOENT); RECORD untouched;
//  -1  unsafe, unreadable or malformed, or the state directory is not open;
//      RECORD owns nothing. errno is EBADF (directory not open), EPERM
//      (ownership, mode, type or size), or the failing call's. For a short
//      file, or content that does not parse or decode, errno names no cause
//      and must not be reported: it holds whatever the parser or an earlier
//      call left there (0, EINVAL, or an older value).
int load_backup(backup_envelope *record);

// What reading the backup found, finer than load_backup's -1: a caller that
// advises moving a backup aside must not take a passing failure (too many
// open files, an I/O error) for a damaged file.
enum class backup_reading {
    valid,     // load_backup's 1
    absent,    // load_backup's 0
    unsafe,    // not a root-private regular file, or a link in its place
    malformed, // root-private, but of the wrong size, shorter than that
               // size, or not a property list that decodes as a backup
    failed,    // a system call or an allocation failed; errno holds its cause
};

// Reads the backup as load_backup does, with the same RECORD and errno
// contract, telling its refusals apart from failures to read it.
backup_reading read_backup(backup_envelope *record);

// Writes ENVELOPE as the backup: a temporary file, fully written and synced,
// owned 0:0 with mode 0600, renamed into place only if no backup exists,
// then the directory synced. ENVELOPE stays the caller's. False with errno:
// EEXIST when a backup already exists (it is left unchanged), EBADF when the
// state directory is not open, ENAMETOOLONG for a temporary name that does
// not fit, EINVAL when the envelope cannot be serialised, EFBIG when its
// serialised form is empty or over the limit, EIO for a write that made no
// progress, else the failing call's. After false no temporary file remains;
// when only the final directory sync failed, the new backup is in place.
bool durable_write_backup(CFDictionaryRef envelope);
