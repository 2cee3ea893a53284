// The tool's property-list substitute under the drivers' common protocol:
//   bplist_driver read|write FILE [once]
// read parses FILE's bytes (already in a data value); write serialises the
// value parsed from FILE.
#include <string.h>

#include "bench/drivers/measure.h"
#include "platform/cf_ref.h"

namespace {

// Measures parsing or serialising one property list through the CoreFoundation calls. Each
// callback does one whole operation, releases what it made and returns 1, or 0 when the call
// yields null, which makes measure_and_report end with status 1. main loads FILE once, outside the
// measured calls, and passes the resulting object as the untyped context: a CFDataRef for reading,
// a parsed value for writing.
int parse_once(void *context) {
    CFPropertyListRef value = CFPropertyListCreateWithData(kCFAllocatorDefault, static_cast<CFDataRef>(context),
                                                           kCFPropertyListImmutable, nullptr, nullptr);
    if (!value)
        return 0;
    CFRelease(value);
    return 1;
}

int serialise_once(void *context) {
    CFDataRef data = CFPropertyListCreateData(kCFAllocatorDefault, static_cast<CFPropertyListRef>(context),
                                              kCFPropertyListBinaryFormat_v1_0, 0, nullptr);
    if (!data)
        return 0;
    CFRelease(data);
    return 1;
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 3 || argc > 4 || (strcmp(argv[1], "read") != 0 && strcmp(argv[1], "write") != 0) ||
        (argc == 4 && strcmp(argv[3], "once") != 0)) {
        fprintf(stderr, "usage: bplist_driver read|write FILE [once]\n");
        return 2;
    }
    int once = argc == 4;
    size_t length = 0;
    unsigned char *bytes = measure_read_file(argv[2], &length);
    if (!bytes)
        return 1;
    auto data = cf_ref<CFDataRef>::adopt(CFDataCreate(kCFAllocatorDefault, bytes, static_cast<CFIndex>(length)));
    // CFDataCreate copies the bytes, so the file buffer can go before any parsing.
    free(bytes);
    if (strcmp(argv[1], "read") == 0)
        return measure_and_report(parse_once, const_cast<void *>(static_cast<const void *>(data.get())), once);
    auto value = cf_ref<CFPropertyListRef>::adopt(
        CFPropertyListCreateWithData(kCFAllocatorDefault, data.get(), kCFPropertyListImmutable, nullptr, nullptr));
    if (!value)
        return 1;
    // Only the parsed value needs to stay held while the writes are measured.
    data.reset();
    return measure_and_report(serialise_once, const_cast<void *>(value.get()), once);
}
