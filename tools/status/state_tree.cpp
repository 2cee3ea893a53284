#include "tools/status/state_tree.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "cli/file_safety.h"
#include "cli/paths.h"
#include "cli/state_directory.h"

namespace {

constexpr int DIRECTORY_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr long LOCK_WAIT_STEP_NS = 50 * 1000 * 1000;
constexpr int LOCK_WAIT_STEPS = 40;

// Opens LEVEL relative to PARENT (by its absolute path when PARENT is
// AT_FDCWD) and checks it by its open descriptor with the tool's own rule,
// so that what is checked is what is used. A link in its place fails the
// open itself; a level the tool creates is absent until a run has made it.
tree_outcome open_checked(int parent, const state_tree_level &level, int *fd) {
    *fd = openat(parent, level.name, DIRECTORY_FLAGS);
    if (*fd < 0) {
        if (errno == ENOENT && level.created_when_absent)
            return tree_outcome::absent;
        return errno == ELOOP || errno == ENOTDIR ? tree_outcome::unsafe : tree_outcome::failed;
    }
    struct stat record;
    tree_outcome outcome = tree_outcome::open;
    if (fstat(*fd, &record) != 0)
        outcome = tree_outcome::failed;
    else if (!obeys_level_rule(record, level))
        outcome = tree_outcome::unsafe;
    if (outcome != tree_outcome::open) {
        int cause = errno;
        close(*fd);
        *fd = -1;
        errno = cause;
    }
    return outcome;
}

void pause_one_step() {
    struct timespec step = {0, LOCK_WAIT_STEP_NS};
    while (nanosleep(&step, &step) != 0 && errno == EINTR) {
    }
}

} // namespace

tree_outcome open_state_directory_read_only(int *fd) {
    int parent = AT_FDCWD;
    tree_outcome outcome = tree_outcome::open;
    for (const state_tree_level &level : STATE_TREE) {
        outcome = open_checked(parent, level, fd);
        if (parent != AT_FDCWD)
            close(parent);
        if (outcome != tree_outcome::open)
            break;
        parent = *fd;
    }
    return outcome;
}

lock_outcome take_shared_lock_briefly(int state_directory, int *fd) {
    // Read-only and non-blocking: the lock needs no write access, and a FIFO
    // planted under the name must not stall us before it is examined.
    *fd = openat(state_directory, LOCK_FILE_NAME, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (*fd < 0) {
        if (errno == ENOENT)
            return lock_outcome::absent;
        return errno == ELOOP ? lock_outcome::unsafe : lock_outcome::failed;
    }
    struct stat record;
    lock_outcome outcome = lock_outcome::busy;
    if (fstat(*fd, &record) != 0)
        outcome = lock_outcome::failed;
    else if (!is_root_private_file(record))
        outcome = lock_outcome::unsafe;
    // A shared lock lets other readers in but waits out a transaction, whose
    // files may be half way between two states. Never block on it: a tool
    // run may hold it for as long as the store takes to answer.
    for (int step = 0; outcome == lock_outcome::busy && step <= LOCK_WAIT_STEPS; ++step) {
        if (flock(*fd, LOCK_SH | LOCK_NB) == 0)
            outcome = lock_outcome::held;
        else if (errno == EINTR)
            --step;
        else if (errno != EWOULDBLOCK)
            outcome = lock_outcome::failed;
        else if (step < LOCK_WAIT_STEPS)
            pause_one_step();
    }
    if (outcome != lock_outcome::held) {
        int cause = errno;
        close(*fd);
        *fd = -1;
        errno = cause;
    }
    return outcome;
}
