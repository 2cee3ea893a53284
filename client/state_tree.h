// The tool's state directory, reached and created by the client library
// exactly as the tool reaches and creates it, with the library's own code:
// the helper links the library alone, and nothing of it may claim a name
// outside the library's own.
#pragma once

namespace ovrik_client {

// Opens the state directory, each level of its tree opened relative to the
// one above without following links and checked on its descriptor: the
// system parent owned by root and writable by no one else, the product and
// state directories owned by 0:0 with exactly 0755 and 0700. A missing
// level of ours is made under a temporary name, given its owner and mode
// through its own descriptor and renamed into place exclusively, so that a
// crash never leaves one with the wrong mode. Nothing is synced: the tool's
// next run syncs the tree, and nothing the library keeps there needs more.
// The descriptor, which the caller closes, or -1 with errno (EPERM for a
// level that fails its rule or was replaced).
int open_tool_state_directory();

// renameat within DIRECTORY that fails with EEXIST instead of replacing.
int rename_exclusive(int directory, const char *from, const char *to);

// fsync that also flushes the drive's cache where the platform has it
// (F_FULLFSYNC), falling back to plain fsync. False with errno.
bool sync_fully(int fd);

} // namespace ovrik_client
