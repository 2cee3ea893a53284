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
//      (ownership, mode, type or size), or the failing call's; a short file
//      or content that does not parse or decode leaves errno unset.
int load_backup(backup_envelope *record);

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
