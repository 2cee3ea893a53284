// load_backup, as the commands call it, under the drivers' common protocol:
//   load_backup_driver STATE-DIRECTORY
// The directory holds a root-private "dns-original.plist"; the driver opens
// it as the tool's state directory and loads the backup, releasing the
// record after each load as a command does before it returns.
#include <fcntl.h>
#include <unistd.h>

#include "bench/drivers/measure.h"
#include "cli/state_directory.h"
#include "storage/backup_file.h"

namespace {

int load_once(void *) {
    backup_envelope record{};
    if (load_backup(&record) != 1)
        return 0;
    release_backup_envelope(&record);
    return 1;
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: load_backup_driver STATE-DIRECTORY\n");
        return 2;
    }
    state_directory_fd = open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (state_directory_fd < 0)
        return 1;
    int status = measure_and_report(load_once, nullptr, 0);
    close(state_directory_fd);
    return status;
}
