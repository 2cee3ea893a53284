// The system-call table on Apple platforms, with the Darwin-only calls.
#include "platform/os.h"

#include <libproc.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/proc_info.h>
#include <unistd.h>

#include "platform/os_posix.h"

namespace {

// Also flushes the drive's write cache; a file system that refuses it fails
// here, and the caller falls back to fsync.
int os_full_sync(int fd) { return ::fcntl(fd, F_FULLFSYNC, 0); }

int os_rename_exclusive(int dir_fd, const char *from, const char *to) {
    return ::renameatx_np(dir_fd, from, dir_fd, to, RENAME_EXCL);
}

} // namespace

// The kernel lists the descriptors that are open, so a process whose
// descriptor limit is in the hundreds of thousands does not pay for each
// number it could have used.
void close_descriptors_from(int lowest) {
    int size = ::proc_pidinfo(::getpid(), PROC_PIDLISTFDS, 0, nullptr, 0);
    // Room for descriptors opened between the two calls is not needed:
    // only this thread runs, and it opens none in between.
    auto *listed = size > 0 ? static_cast<proc_fdinfo *>(::malloc(static_cast<size_t>(size))) : nullptr;
    int filled = listed != nullptr ? ::proc_pidinfo(::getpid(), PROC_PIDLISTFDS, 0, listed, size) : 0;
    if (filled > 0) {
        for (size_t index = 0; index < static_cast<size_t>(filled) / sizeof *listed; ++index)
            if (listed[index].proc_fd >= lowest)
                ::close(listed[index].proc_fd);
        ::free(listed);
        return;
    }
    ::free(listed);
    // Without the list (no memory).
    os_posix::close_descriptors_below_hard_limit(lowest);
}

constexpr os_calls os_system = os_calls_with(os_full_sync, os_rename_exclusive);

constinit os_calls os = os_system;
