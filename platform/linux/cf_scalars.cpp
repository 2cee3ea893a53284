// The remaining leaf values: the two shared booleans, data and dates.
#include "platform/linux/cf_object.h"

#include <errno.h>
#include <string.h>

namespace {

// Static and immortal, so that identity tells true from false in every
// value of the process, parsed ones included.
constinit cf_boolean boolean_true = {{cf_kind_boolean, cf_flag_immortal, 0, 0, {1}}, true};
constinit cf_boolean boolean_false = {{cf_kind_boolean, cf_flag_immortal, 0, 0, {1}}, false};

} // namespace

extern "C" {

const CFBooleanRef kCFBooleanTrue = &boolean_true;
const CFBooleanRef kCFBooleanFalse = &boolean_false;

// Compares addresses and never reads the object, so none and any value other than the shared true
// give false.
Boolean CFBooleanGetValue(CFBooleanRef value) { return value == kCFBooleanTrue; }

CFDataRef CFDataCreate(CFAllocatorRef, const uint8_t *bytes, CFIndex length) {
    // The last test keeps header plus bytes from wrapping round size_t in the allocation below.
    // Null `bytes` is accepted only with length 0, which makes an empty value.
    if (length < 0 || (length > 0 && !bytes) || static_cast<size_t>(length) > SIZE_MAX - sizeof(cf_data)) {
        errno = EINVAL;
        return nullptr;
    }
    size_t size = static_cast<size_t>(length);
    cf_data *data = static_cast<cf_data *>(cf_object_allocate(cf_kind_data, sizeof(cf_data) + size));
    if (!data)
        return nullptr;
    data->length = size;
    // The bytes follow the header in the same block. An empty value skips the copy because `bytes`
    // may then be null, which memcpy must not be given even for zero bytes.
    if (size)
        memcpy(data + 1, bytes, size);
    return data;
}

const uint8_t *CFDataGetBytePtr(CFDataRef value) {
    const cf_data *data = cf_as_data(value);
    return data ? cf_data_bytes(data) : nullptr;
}

CFIndex CFDataGetLength(CFDataRef value) {
    const cf_data *data = cf_as_data(value);
    // A result of 0 means either empty data or a handle cf_as_data did not accept.
    return data ? static_cast<CFIndex>(data->length) : 0;
}

CFDateRef CFDateCreate(CFAllocatorRef, CFAbsoluteTime at) {
    cf_date *date = static_cast<cf_date *>(cf_object_allocate(cf_kind_date, sizeof(cf_date)));
    if (!date)
        return nullptr;
    date->at = at;
    return date;
}

CFAbsoluteTime CFDateGetAbsoluteTime(CFDateRef value) {
    const cf_date *date = cf_as_date(value);
    // 0.0 is also a date that CFDateCreate can store, so the result alone does not tell failure.
    return date ? date->at : 0.0;
}

} // extern "C"
