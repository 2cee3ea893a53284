#include "storage/state_marker.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>

#include "cli/exit_status.h"
#include "cli/file_safety.h"
#include "cli/messages.h"
#include "cli/state_directory.h"
#include "platform/os.h"

namespace {

constexpr off_t MARKER_SIZE_LIMIT = 8192;

struct marker {
    const char *word;
    const char *file_name;
};
constexpr marker MARKERS[] = {
    {"active-session", "active-session.state"},
    {"dns", "dns.state"},
    {"timezone", "timezone.state"},
};

const char *marker_file_name(const char *word) {
    for (const marker &entry : MARKERS)
        if (strcmp(word, entry.word) == 0)
            return entry.file_name;
    return nullptr;
}

bool is_safe_marker(const struct stat &record) {
    return is_root_private_file(record) && record.st_size >= 1 && record.st_size <= MARKER_SIZE_LIMIT;
}

// Checks and syncs an open marker, and closes it on every path. Returns
// EX_OK when the marker is on stable storage, else the status of the
// failure it reported.
int sync_open_marker(int fd) {
    struct stat record;
    if (os.fstat(fd, &record) != 0 || !is_safe_marker(record)) {
        os.close(fd);
        report_message("state file ownership or permissions are unsafe");
        return EX_CONFIG;
    }
    if (!sync_file_fully(fd)) {
        int cause = errno;
        os.close(fd);
        errno = cause;
        report_errno("could not sync durable state");
        return EX_IOERR;
    }
    // A close can report a write-back failure that the sync did not see.
    if (os.close(fd) != 0) {
        report_errno("could not close durable state");
        return EX_IOERR;
    }
    return EX_OK;
}

} // namespace

int action_sync_state(int argc, char **argv) {
    const char *file_name = argc == 3 ? marker_file_name(argv[2]) : nullptr;
    if (file_name == nullptr) {
        print_usage();
        return EX_USAGE;
    }
    if (state_directory_fd < 0) {
        report_message("state directory is not open");
        return EX_SOFTWARE;
    }
    // Never created here: the markers are the product's, and an absent one
    // is a state of its own.
    int fd = os.openat(state_directory_fd, file_name, O_RDWR | EXISTING_FILE_OPEN_FLAGS, 0);
    if (fd < 0 && errno != ENOENT) {
        report_errno("could not open durable state");
        return EX_IOERR;
    }
    if (fd >= 0) {
        int status = sync_open_marker(fd);
        if (status != EX_OK)
            return status;
    }
    // Also for an absent marker: its removal must reach the disk too.
    if (!sync_directory()) {
        report_errno("could not sync the state directory");
        return EX_IOERR;
    }
    return EX_OK;
}
