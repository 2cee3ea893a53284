/* Debian's libplist under the drivers' common protocol, through its public
 * API only:
 *   libplist_driver read|write FILE [once]
 * read parses FILE's bytes (plist_from_bin); write serialises the value
 * parsed from FILE (plist_to_bin). bench/run compiles it. */
#include <plist/plist.h>
#include <string.h>

#include "drivers/measure.h"

struct input {
    const char *bytes;
    uint32_t length;
};

static int parse_once(void *context) {
    const struct input *input = context;
    plist_t value = NULL;
    plist_from_bin(input->bytes, input->length, &value);
    if (!value)
        return 0;
    plist_free(value);
    return 1;
}

static int serialise_once(void *context) {
    char *bytes = NULL;
    uint32_t length = 0;
    plist_to_bin((plist_t)context, &bytes, &length);
    if (!bytes)
        return 0;
    plist_to_bin_free(bytes);
    return 1;
}

int main(int argc, char **argv) {
    if (argc < 3 || argc > 4 || (strcmp(argv[1], "read") != 0 && strcmp(argv[1], "write") != 0) ||
        (argc == 4 && strcmp(argv[3], "once") != 0)) {
        fprintf(stderr, "usage: libplist_driver read|write FILE [once]\n");
        return 2;
    }
    int once = argc == 4;
    size_t length = 0;
    unsigned char *bytes = measure_read_file(argv[2], &length);
    if (!bytes)
        return 1;
    struct input input = {(const char *)bytes, (uint32_t)length};
    if (strcmp(argv[1], "read") == 0)
        return measure_and_report(parse_once, &input, once);
    plist_t value = NULL;
    plist_from_bin(input.bytes, input.length, &value);
    free(bytes);
    if (!value)
        return 1;
    int status = measure_and_report(serialise_once, value, once);
    plist_free(value);
    return status;
}
