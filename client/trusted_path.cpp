#include "client/trusted_path.h"

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

namespace ovrik_client {

namespace {

enum class verdict { safe, unsafe, unknown };

// The rule for one existing entry, examined without following it. A link
// is judged by its directory (checked before it) and by what it leads to
// (checked on the resolved path).
verdict judge(const char *path, bool last, bool want_directory, char *reason, size_t size) {
    struct stat record;
    if (lstat(path, &record) != 0)
        return verdict::unknown;
    if (S_ISLNK(record.st_mode))
        return verdict::safe;
    if (record.st_uid != 0) {
        snprintf(reason, size, "%s is not owned by root", path);
        return verdict::unsafe;
    }
    if ((record.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        snprintf(reason, size, "%s is writable by %s", path, (record.st_mode & S_IWOTH) != 0 ? "others" : "its group");
        return verdict::unsafe;
    }
    bool directory = S_ISDIR(record.st_mode);
    if (!last && !directory)
        return verdict::unknown;
    if (last && (want_directory ? !directory : !S_ISREG(record.st_mode))) {
        snprintf(reason, size, "%s is not a %s", path, want_directory ? "directory" : "regular file");
        return verdict::unsafe;
    }
    return verdict::safe;
}

// Judges "/" and every prefix of PATH that ends before a slash, then PATH.
verdict judge_chain(const char *path, bool want_directory, char *reason, size_t size) {
    char prefix[PATH_MAX];
    size_t length = strlen(path);
    if (length == 0 || length >= sizeof prefix || path[0] != '/')
        return verdict::unknown;
    verdict root = judge("/", length == 1, want_directory, reason, size);
    if (root != verdict::safe)
        return root;
    for (size_t end = 1; end <= length; end++) {
        if (end < length && path[end] != '/')
            continue;
        if (path[end - 1] == '/')
            continue;
        memcpy(prefix, path, end);
        prefix[end] = '\0';
        verdict part = judge(prefix, end == length, want_directory, reason, size);
        if (part != verdict::safe)
            return part;
    }
    return verdict::safe;
}

} // namespace

bool only_root_can_replace(const char *path, bool want_directory, char *reason, size_t size) {
    // The path as written: every directory that a link in it sits in.
    if (judge_chain(path, want_directory, reason, size) == verdict::unsafe)
        return false;
    // And where it leads: every directory of the resolved path, and the
    // file itself.
    char resolved[PATH_MAX];
    if (realpath(path, resolved) == nullptr)
        return true;
    return judge_chain(resolved, want_directory, reason, size) != verdict::unsafe;
}

} // namespace ovrik_client
