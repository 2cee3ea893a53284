// Whether a path names something that only root can replace: the rule a
// root program applies before it runs a file or keeps its state there.
#pragma once

#include <stddef.h>

namespace ovrik_client {

// Checks PATH (absolute) and, following every link in it, each directory
// above what it names up to "/": each must be owned by root and writable by
// neither group nor others, and what PATH names must be a regular file (or
// a directory with WANT_DIRECTORY). Returns true when it is, or when some
// part of it cannot be examined at all (a missing file fails where it is
// used, with its own error). Otherwise false, with the reason, a sentence
// naming the offending path, in REASON (SIZE bytes).
bool only_root_can_replace(const char *path, bool want_directory, char *reason, size_t size);

} // namespace ovrik_client
