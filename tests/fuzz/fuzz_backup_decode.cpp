// libFuzzer target for the whole backup decode path: each input becomes the
// file "dns-original.plist" (0:0, 0600) in a scratch state directory and is
// read back with load_backup, exactly as the commands read it. The rules an
// input must not break are in backup_decode_check.h; on top of them, no
// property-list value may outlive the input.
//
// Must run as root: a backup that is not root's is refused before a byte of
// it is read, and the fuzzer would learn nothing.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "backup_decode_check.h"

namespace {

char scratch_directory[] = "/tmp/ovrik-fuzz-backup-XXXXXX";

void remove_scratch_directory() {
    if (state_directory_fd >= 0) {
        unlinkat(state_directory_fd, BACKUP_FILE_NAME, 0);
        close(state_directory_fd);
        state_directory_fd = -1;
    }
    rmdir(scratch_directory);
}

[[noreturn]] void fail(const char *what) {
    fprintf(stderr, "fuzz_backup_decode: %s\n", what);
    abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    if (geteuid() != 0)
        fail("run as root: the backup must be root's to be read at all");
    if (mkdtemp(scratch_directory) == nullptr)
        fail("could not make a scratch state directory");
    state_directory_fd = open(scratch_directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (state_directory_fd < 0)
        fail("could not open the scratch state directory");
    atexit(remove_scratch_directory);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t length) {
    int loaded = 0;
    if (const char *failure = check_backup_decode(bytes, length, &loaded))
        fail(failure);
    if (ovrik_cf_live_values() != 0)
        fail("property-list values outlived the input");
    return 0;
}
