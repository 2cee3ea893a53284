#include "cli/inherited_state.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include "platform/os.h"

namespace {

// open returns the lowest free number, so filling 0, 1 and 2 in order puts
// /dev/null exactly where one is missing.
bool open_standard_descriptors() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        if (open("/dev/null", O_RDWR) < 0)
            return false;
    }
    return true;
}

} // namespace

bool reset_inherited_process_state() {
    if (!open_standard_descriptors())
        return false;
    close_descriptors_from(STDERR_FILENO + 1);
    signal(SIGPIPE, SIG_IGN);
    // An inherited file size limit then fails the write with EFBIG, which
    // the writer reports and cleans up after, instead of killing the run
    // with a temporary file left behind.
    signal(SIGXFSZ, SIG_IGN);
    return true;
}
