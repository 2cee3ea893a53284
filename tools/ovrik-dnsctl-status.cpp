// ovrik-dnsctl-status: tells which state the machine's DNS transaction is in,
// for support staff and for programs, without taking any action. It reads
// the backup with the tool's own checks and decoder and the service's store
// entry with the tool's own wrappers, and creates, changes and syncs nothing.
//
//   ovrik-dnsctl-status [--json]
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sysexits.h>
#include <unistd.h>

#include "cli/inherited_state.h"
#include "cli/messages.h"
#include "cli/state_directory.h"
#include "tools/status/transaction_reading.h"
#include "tools/status/report.h"
#include "tools/status/state_tree.h"

namespace {

constexpr char USAGE[] = "usage: ovrik-dnsctl-status [--json]\n";

// One whole line on standard error; with errno text when CAUSE is not 0.
void report(const char *text, int cause = 0) {
    char line[512];
    int length = cause != 0 ? snprintf(line, sizeof line, "ovrik-dnsctl-status: %s: %s\n", text, strerror(cause))
                            : snprintf(line, sizeof line, "ovrik-dnsctl-status: %s\n", text);
    if (length <= 0)
        return;
    size_t whole = static_cast<size_t>(length);
    write_fully(STDERR_FILENO, line, whole < sizeof line ? whole : sizeof line - 1);
}

// Reads the transaction's state under a shared lock, or reports why it
// cannot and returns that status. Holds nothing when it returns.
int inspect_under_lock(int directory_fd, inspection *result) {
    int lock = -1;
    int status = EX_OK;
    switch (take_shared_lock_briefly(directory_fd, &lock)) {
    case lock_outcome::busy:
        report("busy: a DNS transaction holds the lock; try again");
        return EX_TEMPFAIL;
    case lock_outcome::unsafe:
        report("the DNS transaction lock file is unsafe");
        return EX_CONFIG;
    case lock_outcome::failed:
        report("could not take the DNS transaction lock", errno);
        return EX_IOERR;
    case lock_outcome::absent: // no run has ever taken it, so none holds it
    case lock_outcome::held: break;
    }
    state_directory_fd = directory_fd;
    switch (inspect_transaction(result)) {
    case inspection_outcome::backup_unreadable:
        report("could not read the DNS backup", errno);
        status = EX_IOERR;
        break;
    case inspection_outcome::store_unreadable:
        report("could not read macOS DNS state");
        status = EX_UNAVAILABLE;
        break;
    case inspection_outcome::read: break;
    }
    state_directory_fd = -1;
    if (lock >= 0)
        close(lock);
    return status;
}

int inspect_machine(inspection *result) {
    int directory_fd = -1;
    switch (open_state_directory_read_only(&directory_fd)) {
    case tree_outcome::absent: // the tool has never run: nothing to inspect
        result->state = transaction_state::no_backup;
        return EX_OK;
    case tree_outcome::unsafe:
        report("persistent state directory is unsafe");
        return EX_CONFIG;
    case tree_outcome::failed:
        report("persistent state directory is unavailable", errno);
        return EX_IOERR;
    case tree_outcome::open: break;
    }
    int status = inspect_under_lock(directory_fd, result);
    close(directory_fd);
    return status;
}

int print_report(const inspection &result, bool json) {
    text_buffer text;
    if (json)
        append_json_report(&text, result);
    else
        append_human_report(&text, result);
    int status = EX_OK;
    if (text.out_of_memory) {
        report("out of memory");
        status = EX_OSERR;
    } else if (!write_fully(STDOUT_FILENO, text.data, text.length)) {
        report("could not write the report", errno);
        status = EX_IOERR;
    }
    release_text(&text);
    return status;
}

} // namespace

int main(int argc, char **argv) {
    if (!reset_inherited_process_state())
        return EX_OSERR;
    if (getuid() != 0 || geteuid() != 0) {
        report("this program is reserved for root");
        return EX_NOPERM;
    }
    bool json = argc == 2 && strcmp(argv[1], "--json") == 0;
    if (argc > 2 || (argc == 2 && !json)) {
        write_fully(STDERR_FILENO, USAGE, sizeof USAGE - 1);
        return EX_USAGE;
    }
    inspection result;
    int status = inspect_machine(&result);
    return status != EX_OK ? status : print_report(result, json);
}
