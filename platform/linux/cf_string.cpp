// String values: valid UTF-8 in one block, with the UTF-16 length the
// documented calls count in.
#include "platform/linux/cf_hash.h"
#include "platform/linux/cf_object.h"
#include "platform/linux/cf_unicode.h"

#include <errno.h>
#include <string.h>

namespace {

// A string of `length` bytes, not yet filled, with its terminating zero.
cf_string *allocate_string(size_t length, size_t utf16_length) {
    if (length > SIZE_MAX - sizeof(cf_string) - 1) {
        errno = ENOMEM;
        return nullptr;
    }
    cf_string *string = static_cast<cf_string *>(cf_object_allocate(cf_kind_string, sizeof(cf_string) + length + 1));
    if (!string)
        return nullptr;
    string->length = length;
    string->utf16_length = static_cast<CFIndex>(utf16_length);
    reinterpret_cast<char *>(string + 1)[length] = '\0';
    return string;
}

char *writable_bytes(cf_string *string) { return reinterpret_cast<char *>(string + 1); }

} // namespace

CFStringRef cf_string_create_utf8(const uint8_t *bytes, size_t length) {
    size_t utf16_length;
    bool ascii;
    if (!utf8_measure(bytes, length, &utf16_length, &ascii)) {
        errno = EILSEQ;
        return nullptr;
    }
    cf_string *string = allocate_string(length, utf16_length);
    if (!string)
        return nullptr;
    if (length)
        memcpy(writable_bytes(string), bytes, length);
    return string;
}

CFStringRef cf_string_create_utf16be(const uint8_t *units, size_t unit_count) {
    size_t length;
    if (!utf16be_measure(units, unit_count, &length)) {
        errno = EILSEQ;
        return nullptr;
    }
    cf_string *string = allocate_string(length, unit_count);
    if (!string)
        return nullptr;
    utf16be_to_utf8(units, unit_count, reinterpret_cast<uint8_t *>(writable_bytes(string)));
    return string;
}

// The hash is a cache of immutable content, so filling it through a shared
// handle changes nothing a caller can see.
uint64_t cf_string_hash(const cf_string *string) {
    if (!(string->flags & cf_flag_hashed)) {
        cf_string *cache = const_cast<cf_string *>(string);
        cache->hash = cf_keyed_hash(reinterpret_cast<const uint8_t *>(cf_string_bytes(string)), string->length);
        cache->flags |= cf_flag_hashed;
    }
    return string->hash;
}

// Equal characters means equal UTF-8 bytes, since both sides are valid
// UTF-8 and neither is normalised.
bool cf_string_equal(const cf_string *a, const cf_string *b) {
    if (a == b)
        return true;
    if (a->length != b->length)
        return false;
    if ((a->flags & b->flags & cf_flag_hashed) && a->hash != b->hash)
        return false;
    return memcmp(cf_string_bytes(a), cf_string_bytes(b), a->length) == 0;
}

extern "C" {

CFStringRef CFStringCreateWithCString(CFAllocatorRef, const char *text, CFStringEncoding encoding) {
    if (!text || encoding != kCFStringEncodingUTF8) {
        errno = EINVAL;
        return nullptr;
    }
    return cf_string_create_utf8(reinterpret_cast<const uint8_t *>(text), strlen(text));
}

// A string holding U+0000 has no C form: copying it would hand the caller
// a shorter text as if it were the whole, so that fails like a short buffer.
Boolean CFStringGetCString(CFStringRef value, char *buffer, CFIndex buffer_size, CFStringEncoding encoding) {
    const cf_string *string = cf_as_string(value);
    if (!buffer || buffer_size <= 0)
        return false;
    buffer[0] = '\0';
    if (!string || encoding != kCFStringEncodingUTF8)
        return false;
    if (string->length >= static_cast<size_t>(buffer_size))
        return false;
    if (memchr(cf_string_bytes(string), '\0', string->length))
        return false;
    memcpy(buffer, cf_string_bytes(string), string->length + 1);
    return true;
}

CFIndex CFStringGetLength(CFStringRef value) {
    const cf_string *string = cf_as_string(value);
    return string ? string->utf16_length : 0;
}

void CFStringGetCharacters(CFStringRef value, CFRange range, UniChar *buffer) {
    const cf_string *string = cf_as_string(value);
    if (!string || !buffer || range.location < 0 || range.length < 0)
        return;
    const uint8_t *bytes = reinterpret_cast<const uint8_t *>(cf_string_bytes(string));
    CFIndex unit = 0, end = range.location + range.length;
    for (size_t position = 0; position < string->length && unit < end;) {
        uint32_t code_point = utf8_next(bytes, &position);
        UniChar pair[2] = {static_cast<UniChar>(code_point), 0};
        int count = 1;
        if (code_point >= 0x10000) {
            pair[0] = static_cast<UniChar>(0xD800 + ((code_point - 0x10000) >> 10));
            pair[1] = static_cast<UniChar>(0xDC00 + ((code_point - 0x10000) & 0x3FF));
            count = 2;
        }
        for (int k = 0; k < count && unit < end; ++k, ++unit)
            if (unit >= range.location)
                buffer[unit - range.location] = pair[k];
    }
}

const char *ovrik_cf_string_utf8(CFStringRef value, size_t *length) {
    const cf_string *string = cf_as_string(value);
    if (!string) {
        if (length)
            *length = 0;
        return nullptr;
    }
    if (length)
        *length = string->length;
    return cf_string_bytes(string);
}

} // extern "C"
