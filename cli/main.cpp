// ovrik-dnsctl: one run, one command, under the transaction lock.
#include <sys/stat.h>
#include <unistd.h>

#include "cli/dispatch.h"
#include "cli/exit_status.h"
#include "cli/inherited_state.h"
#include "cli/messages.h"
#include "cli/state_directory.h"

int main(int argc, char **argv) {
    // Silently: a standard descriptor may still be closed.
    if (!reset_inherited_process_state())
        return EX_OSERR;
    // Both ids must be 0, so a set-user-ID start by another user is refused too.
    if (getuid() != 0 || geteuid() != 0) {
        report_message("this utility is reserved for the root helper");
        return EX_NOPERM;
    }
    if (argc <= 1) {
        print_usage();
        return EX_USAGE;
    }
    // Creation modes lose their group and other bits: a 0755 directory starts as 0700 until
    // fchmod, which ignores the mask, widens it.
    umask(077);
    if (!open_state_directory()) {
        report_errno("persistent state directory is unsafe or unavailable");
        return EX_IOERR;
    }
    if (!acquire_transaction_lock()) {
        // Reported before the release, whose system calls could overwrite errno.
        report_errno("could not acquire the DNS transaction lock");
        release_resources();
        return EX_IOERR;
    }
    // The status is kept while the lock is released, so the command's whole work runs under the
    // lock.
    int status = dispatch_command(argc, argv);
    release_resources();
    return status;
}
