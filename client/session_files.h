// The session's own two files, kept in the tool's state directory beside
// the tool's: the procedure lock, which makes connect, disconnect and
// recover take turns whoever starts them, and the target record, which
// remembers the VPN target a session put in force when the backup can no
// longer say so.
#pragma once

#include <stddef.h>

namespace ovrik_client {

constexpr char PROCEDURE_LOCK_NAME[] = "session.lock";
constexpr char TARGET_RECORD_NAME[] = "session-target";

// Opens the state directory: the tool's fixed tree when PATH is null,
// verified level by level on each descriptor and created where absent just
// as the tool creates it; otherwise the directory PATH itself, which must
// be a real directory owned by root and open to no one else (the caller
// has checked the directories above it). The descriptor, which the caller
// closes, or -1 with errno (EPERM for a directory that fails its rule).
int open_session_directory(const char *path);

// Takes the procedure lock in DIRECTORY: opens "session.lock" (made
// root-only when absent, refused unless it is a root-owned 0600 regular
// file) and takes an exclusive flock, trying again every few milliseconds
// until WAIT_MS have passed. The lock's descriptor, which holds the lock
// until it is closed (a crash closes it too), or -1 with errno: EWOULDBLOCK
// when another process held it for the whole wait, EPERM for an unsafe
// lock file (a link or a directory under its name included), else from the
// failed call.
int take_procedure_lock(int directory, long wait_ms);

// The servers the session put in force, and on which service.
struct target_record {
    char service[64];
    char dns1[16];
    char dns2[16]; // empty for a one-address target
};

enum class record_reading { absent, valid, damaged, failed };

// Reads the target record from DIRECTORY into *RECORD. absent: there is
// none. damaged: a file is there but it is not a record this version wrote
// and nothing since has changed (wrong owner or mode, not a regular file,
// wrong size, version, syntax or check value). failed: it could not be
// read for now, errno says why.
record_reading read_target_record(int directory, target_record *record);

// Replaces the record in DIRECTORY with one naming SERVICE, DNS1 and DNS2
// (null or empty for none), durably: written under a fixed temporary name,
// synced, renamed over the record, and the directory synced. True once it
// is on stable storage; false with errno, the old record (if any) still in
// place and the temporary file removed. EINVAL when an argument is too
// long to be recorded.
bool write_target_record(int directory, const char *service, const char *dns1, const char *dns2);

// Removes the record from DIRECTORY; a record already gone counts as
// removed. Not synced: a removal lost to a crash leaves a record with no
// backup, which the next procedure checks and removes itself. False with
// errno.
bool remove_target_record(int directory);

// Whether the backup file is in DIRECTORY (whatever it holds). False with
// errno when that could not be told; *PRESENT is set on success only.
bool look_for_backup(int directory, bool *present);

// The names of quarantined backups in DIRECTORY, written into NAMES
// (zero-separated, each once) up to SIZE bytes. The number found, or -1
// with errno.
int list_quarantined_backups(int directory, char *names, size_t size);

} // namespace ovrik_client
