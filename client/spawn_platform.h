// What differs between Darwin and Linux in starting a child with nothing but
// the descriptors it is given.
#pragma once

#include <spawn.h>

namespace ovrik_client {

// Makes a pipe whose two ends are close-on-exec and whose read end does not
// block. False with errno, and nothing left open, on failure.
bool make_capture_pipe(int ends[2]);

// Arranges that the child starts with no descriptor open but those that
// ACTIONS place (0 to 2). Darwin: POSIX_SPAWN_CLOEXEC_DEFAULT on ATTR;
// Linux: a close-from-3 action after the others. False with errno.
bool close_other_descriptors_in_child(posix_spawnattr_t *attr, posix_spawn_file_actions_t *actions,
                                      short *flags);

} // namespace ovrik_client
