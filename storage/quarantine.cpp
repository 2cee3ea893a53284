/*
 * Moves the backup to a fresh name in the same directory with one exclusive rename, so its content
 * is neither read nor copied. The state directory must already be open. The entry is inspected
 * first, then names are tried until one is free, and the new path is printed only once the
 * directory has been synced.
 */
#include "storage/quarantine.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include "cli/exit_status.h"
#include "cli/file_safety.h"
#include "cli/messages.h"
#include "cli/paths.h"
#include "cli/state_directory.h"
#include "platform/os.h"

namespace {

// Bounds the retries; each one draws a new random part but keeps the same clock reading.
constexpr int QUARANTINE_ATTEMPTS = 32;

// Forms the quarantine name for one clock reading and one random draw.
// False when it does not fit the buffer.
bool format_quarantine_name(char (&name)[128], const struct timespec &now, uint32_t random_part) {
    // For 5 s, 42 ns and a draw of 0xab the name is
    // dns-original.quarantine.5.000000042.000000ab.plist.
    int length = snprintf(name, sizeof name, "dns-original.quarantine.%lld.%09ld.%08x.plist",
                          static_cast<long long>(now.tv_sec), static_cast<long>(now.tv_nsec),
                          static_cast<unsigned>(random_part));
    // snprintf returns the length it needed, so 128 already means a truncated name.
    return length >= 0 && static_cast<size_t>(length) < sizeof name;
}

int report_moved(const char *name) {
    // A failure here does not undo the rename: the backup already has its new name.
    if (!sync_directory()) {
        report_errno("could not durably record DNS backup quarantine");
        return EX_IOERR;
    }
    char line[256];
    snprintf(line, sizeof line, "%s/%s\n", STATE_DIRECTORY_PATH, name);
    print_output(line);
    return EX_OK;
}

} // namespace

int action_quarantine_backup() {
    if (state_directory_fd < 0) {
        report_message("state directory is not open");
        return EX_SOFTWARE;
    }
    struct stat record;
    // Without following links, a link in the backup's place is judged itself, not the file it
    // points to.
    if (os.fstatat(state_directory_fd, BACKUP_FILE_NAME, &record, AT_SYMLINK_NOFOLLOW) != 0) {
        // No backup means nothing to move, which counts as success and prints nothing.
        if (errno == ENOENT)
            return EX_OK;
        report_errno("could not inspect the DNS backup");
        return EX_IOERR;
    }
    // Content is not judged: a backup that no longer decodes is exactly
    // what needs moving aside. Only who may have written it matters.
    if (!is_root_private_file(record)) {
        report_message("unsafe DNS backup cannot be quarantined");
        return EX_CONFIG;
    }
    struct timespec now;
    if (os.clock_realtime(&now) != 0) {
        report_errno("could not timestamp the DNS quarantine");
        return EX_IOERR;
    }
    for (int attempt = 0; attempt < QUARANTINE_ATTEMPTS; ++attempt) {
        char name[128];
        if (!format_quarantine_name(name, now, os.random32())) {
            report_message("DNS quarantine name overflow");
            return EX_SOFTWARE;
        }
        if (os.rename_exclusive(state_directory_fd, BACKUP_FILE_NAME, name) == 0)
            return report_moved(name);
        // EEXIST only means that this name is taken and the backup has not moved, so another draw
        // may succeed; any other cause ends the loop.
        if (errno != EEXIST) {
            report_errno("could not quarantine the DNS backup");
            return EX_IOERR;
        }
    }
    report_message("could not allocate a DNS quarantine name");
    return EX_CANTCREAT;
}
