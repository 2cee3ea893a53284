#include "tools/session/escape.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>

namespace {

// The length of the valid UTF-8 sequence at TEXT (1 to 4) and its code
// point, or 0 when the bytes there are not one: overlong forms, surrogates
// and values above U+10FFFF are not.
size_t decode_utf8(const unsigned char *text, size_t length, uint32_t *code_point) {
    unsigned char lead = text[0];
    size_t size;
    uint32_t value, minimum;
    if (lead < 0x80) {
        *code_point = lead;
        return 1;
    } else if ((lead & 0xE0) == 0xC0) {
        size = 2, value = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        size = 3, value = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        size = 4, value = lead & 0x07, minimum = 0x10000;
    } else {
        return 0;
    }
    if (size > length)
        return 0;
    for (size_t i = 1; i < size; i++) {
        if ((text[i] & 0xC0) != 0x80)
            return 0;
        value = (value << 6) | (text[i] & 0x3F);
    }
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return 0;
    *code_point = value;
    return size;
}

// Printable to a decoder, but not to a reader: C1 controls (terminal
// escapes), the line and paragraph separators (line breaks to JavaScript
// and to many log viewers), and the bidirectional controls (Unicode's
// Bidi_Control), which reorder what a reader sees around them.
bool is_invisible_control(uint32_t code_point) {
    return (code_point >= 0x80 && code_point <= 0x9F) || code_point == 0x2028 || code_point == 0x2029 ||
           code_point == 0x061C || code_point == 0x200E || code_point == 0x200F ||
           (code_point >= 0x202A && code_point <= 0x202E) || (code_point >= 0x2066 && code_point <= 0x2069);
}

void append_format(std::string *out, const char *format, unsigned value) {
    char escape[16];
    snprintf(escape, sizeof escape, format, value);
    out->append(escape);
}

} // namespace

void append_json_string(std::string *out, const char *text, size_t length) {
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(text);
    out->push_back('"');
    size_t at = 0;
    while (at < length) {
        uint32_t code_point = 0;
        size_t size = decode_utf8(bytes + at, length - at, &code_point);
        if (size == 0) {
            out->append("\\ufffd");
            at++;
            continue;
        }
        switch (code_point) {
        case '"': out->append("\\\""); break;
        case '\\': out->append("\\\\"); break;
        case '\n': out->append("\\n"); break;
        case '\r': out->append("\\r"); break;
        case '\t': out->append("\\t"); break;
        default:
            if (code_point < 0x20 || code_point == 0x7F || is_invisible_control(code_point))
                append_format(out, "\\u%04x", code_point);
            else
                out->append(text + at, size);
        }
        at += size;
    }
    out->push_back('"');
}

void append_json_string(std::string *out, const char *text) { append_json_string(out, text, strlen(text)); }

void append_escaped_text(std::string *out, const char *text, size_t length) {
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(text);
    size_t at = 0;
    while (at < length) {
        uint32_t code_point = 0;
        size_t size = decode_utf8(bytes + at, length - at, &code_point);
        if (size == 0) {
            append_format(out, "\\x%02x", bytes[at]);
            at++;
            continue;
        }
        if (code_point == '\\')
            out->append("\\\\");
        else if (code_point < 0x20 || code_point == 0x7F)
            append_format(out, "\\x%02x", code_point);
        else if (is_invisible_control(code_point))
            append_format(out, "\\u%04x", code_point);
        else
            out->append(text + at, size);
        at += size;
    }
}

void append_escaped_text(std::string *out, const char *text) { append_escaped_text(out, text, strlen(text)); }
