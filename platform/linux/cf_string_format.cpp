// CFStringCreateWithFormat, limited to what the tool formats: "%@" with a
// string argument, and "%%".
#include "platform/linux/cf_buffer.h"
#include "platform/linux/cf_object.h"

#include <errno.h>
#include <stdarg.h>

namespace {

// Largest text a format may produce; the tool formats store keys.
constexpr size_t format_limit = size_t(1) << 20;

// Appends the expansion of `format` to `out`; false for a directive other
// than "%@" and "%%", or a "%@" whose argument is not a string.
bool expand(cf_buffer *out, const cf_string *format, va_list arguments) {
    const char *text = cf_string_bytes(format);
    for (size_t i = 0; i < format->length; i++) {
        if (text[i] != '%') {
            cf_buffer_append_byte(out, static_cast<uint8_t>(text[i]));
            continue;
        }
        if (++i == format->length)
            return false;
        if (text[i] == '%') {
            cf_buffer_append_byte(out, '%');
        } else if (text[i] == '@') {
            const cf_string *argument = cf_as_string(va_arg(arguments, CFTypeRef));
            if (!argument)
                return false;
            cf_buffer_append(out, cf_string_bytes(argument), argument->length);
        } else {
            return false;
        }
    }
    return true;
}

} // namespace

extern "C" CFStringRef CFStringCreateWithFormat(CFAllocatorRef, CFDictionaryRef, CFStringRef format, ...) {
    const cf_string *format_string = cf_as_string(format);
    if (!format_string) {
        errno = EINVAL;
        return nullptr;
    }
    cf_buffer out = cf_buffer_make(format_limit);
    va_list arguments;
    va_start(arguments, format);
    bool understood = expand(&out, format_string, arguments);
    va_end(arguments);
    CFStringRef result = nullptr;
    if (!understood)
        errno = EINVAL;
    else if (!out.failed)
        result = cf_string_create_utf8(out.bytes, out.length);
    cf_buffer_free(&out);
    return result;
}
