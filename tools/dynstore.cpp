// dynstore: looks at and changes the dynamic store from the command line, so
// that demos and black-box tests can play "another program" changing a
// service's DNS settings while the tool is not looking.
//
//   dynstore list                 the keys, one a line, in byte order
//   dynstore get [--binary] KEY   the value as an XML property list, or its
//                                 binary property list bytes
//   dynstore set KEY FILE         the value parsed from FILE ("-": standard input)
//   dynstore remove KEY
//
// Exit status 0 on success, 1 when the key is absent, 2 on any other
// failure, with one "dynstore: ..." line on standard error.
#include "cli/messages.h"
#include "platform/cf_ref.h"
#include "platform/frameworks.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace {

constexpr int exit_ok = 0;
constexpr int exit_absent = 1;
constexpr int exit_failure = 2;
// The store refuses larger values anyway; reading more would only cost memory.
constexpr size_t max_input_bytes = 4u << 20;

constexpr char usage_line[] = "usage: dynstore list | get [--binary] KEY | set KEY FILE | remove KEY";

// Writes "dynstore: <message>\n" to standard error in one write, so that
// lines of concurrent runs do not interleave.
__attribute__((format(printf, 1, 2))) void report(const char *format, ...) {
    char line[512] = "dynstore: ";
    size_t prefix = strlen(line);
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(line + prefix, sizeof line - prefix - 1, format, arguments);
    va_end(arguments);
    size_t length = strlen(line);
    // A key may hold any character; the message must stay one line.
    for (size_t i = prefix; i < length; ++i)
        if (static_cast<unsigned char>(line[i]) < 0x20 || line[i] == 0x7f)
            line[i] = '?';
    line[length] = '\n';
    write_fully(STDERR_FILENO, line, length + 1);
}

const char *describe_status(int status) {
    switch (status) {
    case kSCStatusFailed: return "the store failed (damaged or unsafe entry or directory)";
    case kSCStatusInvalidArgument: return "invalid key or value";
    case kSCStatusAccessError: return "permission denied (only root may change the store)";
    case kSCStatusNoKey: return "no such key";
    case kSCStatusNoStoreServer: return "no store";
    default: return "unknown store status";
    }
}

cf_ref<SCDynamicStoreRef> open_session() {
    auto session = cf_ref<SCDynamicStoreRef>::adopt(
        SCDynamicStoreCreate(kCFAllocatorDefault, CFSTR("com.ovrik.vpn.dynstore"), nullptr, nullptr));
    if (!session)
        report("cannot open the store: %s", describe_status(SCError()));
    return session;
}

cf_ref<CFStringRef> make_key(const char *text) {
    auto key = cf_ref<CFStringRef>::adopt(CFStringCreateWithCString(kCFAllocatorDefault, text, kCFStringEncodingUTF8));
    if (!key)
        report("key is not valid UTF-8");
    return key;
}

// Reads the whole of `path` ("-": standard input) into a new data value, or
// reports why not and gives none.
cf_ref<CFDataRef> read_input(const char *path) {
    bool from_stdin = strcmp(path, "-") == 0;
    int fd = from_stdin ? STDIN_FILENO : open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        report("%s: %s", path, strerror(errno));
        return {};
    }
    uint8_t *buffer = static_cast<uint8_t *>(malloc(max_input_bytes + 1));
    size_t total = 0;
    int error = buffer == nullptr ? ENOMEM : 0;
    while (error == 0 && total <= max_input_bytes) {
        ssize_t got = read(fd, buffer + total, max_input_bytes + 1 - total);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            error = errno;
        else if (got == 0)
            break;
        else
            total += static_cast<size_t>(got);
    }
    if (!from_stdin)
        close(fd);
    cf_ref<CFDataRef> data;
    const char *source = from_stdin ? "standard input" : path;
    if (error != 0)
        report("%s: %s", source, strerror(error));
    else if (total > max_input_bytes)
        report("%s: larger than %zu bytes", source, max_input_bytes);
    else
        data = cf_ref<CFDataRef>::adopt(CFDataCreate(kCFAllocatorDefault, buffer, static_cast<CFIndex>(total)));
    free(buffer);
    return data;
}

cf_ref<CFPropertyListRef> parse_property_list(CFDataRef data, const char *path) {
    CFErrorRef error = nullptr;
    auto value = cf_ref<CFPropertyListRef>::adopt(
        CFPropertyListCreateWithData(kCFAllocatorDefault, data, kCFPropertyListImmutable, nullptr, &error));
    if (error != nullptr)
        CFRelease(error);
    if (!value)
        report("%s: not a property list", path);
    return value;
}

int byte_order(const void *left, const void *right) {
    size_t left_length = 0, right_length = 0;
    const char *a = ovrik_cf_string_utf8(*static_cast<const CFStringRef *>(left), &left_length);
    const char *b = ovrik_cf_string_utf8(*static_cast<const CFStringRef *>(right), &right_length);
    int order = memcmp(a, b, left_length < right_length ? left_length : right_length);
    if (order != 0)
        return order;
    return left_length < right_length ? -1 : left_length > right_length ? 1 : 0;
}

bool print_line(CFStringRef key) {
    size_t length = 0;
    const char *text = ovrik_cf_string_utf8(key, &length);
    return write_fully(STDOUT_FILENO, text, length) && write_fully(STDOUT_FILENO, "\n", 1);
}

int list_keys() {
    auto session = open_session();
    if (!session)
        return exit_failure;
    auto keys = cf_ref<CFArrayRef>::adopt(SCDynamicStoreCopyKeyList(session.get(), CFSTR(".*")));
    if (!keys) {
        report("cannot list keys: %s", describe_status(SCError()));
        return exit_failure;
    }
    CFIndex count = CFArrayGetCount(keys.get());
    // Borrowed from the array, which outlives the sort and the printing.
    CFStringRef *sorted = static_cast<CFStringRef *>(calloc(static_cast<size_t>(count) + 1, sizeof(CFStringRef)));
    if (sorted == nullptr) {
        report("out of memory");
        return exit_failure;
    }
    for (CFIndex i = 0; i < count; ++i)
        sorted[i] = static_cast<CFStringRef>(CFArrayGetValueAtIndex(keys.get(), i));
    qsort(sorted, static_cast<size_t>(count), sizeof(CFStringRef), byte_order);
    bool printed = true;
    for (CFIndex i = 0; i < count && printed; ++i)
        printed = print_line(sorted[i]);
    free(sorted);
    if (!printed) {
        report("standard output: %s", strerror(errno));
        return exit_failure;
    }
    return exit_ok;
}

int print_value(const char *key_text, bool binary) {
    auto session = open_session();
    auto key = make_key(key_text);
    if (!session || !key)
        return exit_failure;
    auto value = cf_ref<CFPropertyListRef>::adopt(SCDynamicStoreCopyValue(session.get(), key.get()));
    if (!value) {
        int status = SCError();
        if (status == kSCStatusOK || status == kSCStatusNoKey)
            return exit_absent;
        report("cannot read %s: %s", key_text, describe_status(status));
        return exit_failure;
    }
    CFErrorRef error = nullptr;
    CFPropertyListFormat format = binary ? kCFPropertyListBinaryFormat_v1_0 : kCFPropertyListXMLFormat_v1_0;
    auto data = cf_ref<CFDataRef>::adopt(CFPropertyListCreateData(kCFAllocatorDefault, value.get(), format, 0, &error));
    if (error != nullptr)
        CFRelease(error);
    if (!data) {
        report("cannot serialise the value of %s", key_text);
        return exit_failure;
    }
    if (!write_fully(STDOUT_FILENO, CFDataGetBytePtr(data.get()), static_cast<size_t>(CFDataGetLength(data.get())))) {
        report("standard output: %s", strerror(errno));
        return exit_failure;
    }
    return exit_ok;
}

int set_value(const char *key_text, const char *path) {
    auto data = read_input(path);
    if (!data)
        return exit_failure;
    auto value = parse_property_list(data.get(), strcmp(path, "-") == 0 ? "standard input" : path);
    if (!value)
        return exit_failure;
    auto session = open_session();
    auto key = make_key(key_text);
    if (!session || !key)
        return exit_failure;
    if (!SCDynamicStoreSetValue(session.get(), key.get(), value.get())) {
        report("cannot set %s: %s", key_text, describe_status(SCError()));
        return exit_failure;
    }
    return exit_ok;
}

int remove_value(const char *key_text) {
    auto session = open_session();
    auto key = make_key(key_text);
    if (!session || !key)
        return exit_failure;
    if (SCDynamicStoreRemoveValue(session.get(), key.get()))
        return exit_ok;
    int status = SCError();
    if (status == kSCStatusNoKey)
        return exit_absent;
    report("cannot remove %s: %s", key_text, describe_status(status));
    return exit_failure;
}

bool is(const char *argument, const char *word) { return strcmp(argument, word) == 0; }

} // namespace

int main(int argc, char **argv) {
    if (argc == 2 && is(argv[1], "list"))
        return list_keys();
    if (argc == 3 && is(argv[1], "get") && !is(argv[2], "--binary"))
        return print_value(argv[2], false);
    if (argc == 4 && is(argv[1], "get") && is(argv[2], "--binary"))
        return print_value(argv[3], true);
    if (argc == 4 && is(argv[1], "set"))
        return set_value(argv[2], argv[3]);
    if (argc == 3 && is(argv[1], "remove"))
        return remove_value(argv[2]);
    report("%s", usage_line);
    return exit_failure;
}
