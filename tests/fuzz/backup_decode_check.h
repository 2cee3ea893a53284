// What every file standing as the backup must get from the tool, whatever its
// bytes: shared by the backup decode fuzz target and the unit test that
// replays its corpus, so that both hold the tool to the same rules.
//
// The bytes go through the whole path the commands use: a file in the state
// directory, load_backup's own checks, the read, the parse and the envelope
// rules. Beyond "no crash, no leak" (the sanitizers watch the rest):
//   - a rejected backup leaves the record owning nothing;
//   - an accepted one is a complete record of a canonical service and a
//     valid target;
//   - an accepted record, built, written and read again as snapshot and the
//     readers would, comes back equal: the reader accepts nothing that the
//     writer could not have produced;
//   - that written backup is laid out as CoreFoundation's reader requires.
#pragma once

#include <fcntl.h>
#include <stdint.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bplist_trailer_check.h"
#include "cli/paths.h"
#include "cli/state_directory.h"
#include "dns/service_id.h"
#include "dns/target_dns.h"
#include "platform/cf_ref.h"
#include "round_trip_equal.h"
#include "storage/backup_file.h"

// Replaces the backup file in the open state directory with BYTES, owned by
// 0:0 with mode 0600 (the caller must be root for the owner to hold). False
// with errno when a call fails.
inline bool stage_backup_file(const uint8_t *bytes, size_t length) {
    unlinkat(state_directory_fd, BACKUP_FILE_NAME, 0);
    int fd = openat(state_directory_fd, BACKUP_FILE_NAME, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    size_t done = 0;
    bool ok = fchown(fd, 0, 0) == 0 && fchmod(fd, 0600) == 0;
    while (ok && done < length) {
        ssize_t put = write(fd, bytes + done, length - done);
        ok = put > 0;
        done += ok ? static_cast<size_t>(put) : 0;
    }
    return close(fd) == 0 && ok;
}

inline bool backup_records_equal(const backup_envelope &a, const backup_envelope &b) {
    if (strcmp(a.service_id, b.service_id) != 0 || a.original_exists != b.original_exists)
        return false;
    if (a.original_exists ? !same_after_round_trip(a.original_dns, b.original_dns) : b.original_dns != nullptr)
        return false;
    return same_after_round_trip(a.target_dns, b.target_dns);
}

// Builds the envelope of RECORD as snapshot would, serialises it, parses and
// decodes it again. Returns nullptr when the result equals RECORD, else the
// step that failed.
inline const char *check_backup_rebuilds(const backup_envelope &record) {
    auto envelope = cf_ref<CFDictionaryRef>::adopt(
        create_backup_envelope(record.service_id, record.target_dns, record.original_dns));
    if (!envelope)
        return "an accepted backup cannot be built again";
    auto data = cf_ref<CFDataRef>::adopt(
        CFPropertyListCreateData(kCFAllocatorDefault, envelope.get(), kCFPropertyListBinaryFormat_v1_0, 0, nullptr));
    if (!data)
        return "the envelope of an accepted backup does not serialise";
    if (const char *fault = bplist_trailer_fault(CFDataGetBytePtr(data.get()),
                                                 static_cast<size_t>(CFDataGetLength(data.get()))))
        return fault;
    auto root = cf_ref<CFPropertyListRef>::adopt(
        CFPropertyListCreateWithData(kCFAllocatorDefault, data.get(), kCFPropertyListImmutable, nullptr, nullptr));
    if (!root)
        return "the serialised envelope of an accepted backup does not parse";
    backup_envelope again{};
    if (!decode_backup_envelope(root.get(), &again))
        return "the rebuilt envelope of an accepted backup does not decode";
    bool same = backup_records_equal(record, again);
    release_backup_envelope(&again);
    return same ? nullptr : "the rebuilt envelope decodes to another record";
}

// Judges what load_backup returned (LOADED) and left in RECORD. Returns
// nullptr when that is allowed, else what is wrong.
inline const char *check_loaded_backup(int loaded, const backup_envelope &record) {
    if (loaded == -1)
        return record.original_dns == nullptr && record.target_dns == nullptr
                   ? nullptr
                   : "a rejected backup left references in the record";
    if (loaded != 1)
        return "load_backup did not see the staged file";
    char canonical[SERVICE_ID_SIZE];
    if (strlen(record.service_id) != SERVICE_ID_SIZE - 1 || !normalize_service_id(record.service_id, canonical) ||
        strcmp(canonical, record.service_id) != 0)
        return "an accepted backup names no canonical service";
    if (record.original_exists != (record.original_dns != nullptr))
        return "an accepted record disagrees with itself about the original";
    if (record.original_dns && CFGetTypeID(record.original_dns) != CFDictionaryGetTypeID())
        return "an accepted original is not a dictionary";
    if (record.target_dns == nullptr || !validate_target_dns(record.target_dns))
        return "an accepted backup has no valid target";
    return check_backup_rebuilds(record);
}

// Stages BYTES as the backup, loads it, judges the outcome and releases the
// record. Requires state_directory_fd open on a scratch directory. Returns
// nullptr when every rule held, else the first that failed; *LOADED gets
// load_backup's result.
inline const char *check_backup_decode(const uint8_t *bytes, size_t length, int *loaded) {
    CFIndex live_before = ovrik_cf_live_values();
    if (!stage_backup_file(bytes, length))
        return "could not stage the backup file";
    backup_envelope record{};
    *loaded = load_backup(&record);
    const char *failure = check_loaded_backup(*loaded, record);
    if (*loaded == 1)
        release_backup_envelope(&record);
    if (failure == nullptr && ovrik_cf_live_values() != live_before)
        failure = "property-list values leaked or were freed twice";
    return failure;
}
