#include "tools/status/json_value.h"

#include <math.h>
#include <stdio.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

namespace {

constexpr size_t MAX_OBJECTS = 65536;
constexpr int MAX_DEPTH = 64;
constexpr size_t MAX_TEXT = 4u << 20;
// Seconds from the Unix epoch to CoreFoundation's, 2001-01-01 00:00:00 UTC.
constexpr double CF_EPOCH_OFFSET = 978307200.0;
// Unix times of 0001-01-01 00:00:00 UTC and of 10000-01-01 00:00:00 UTC.
constexpr double FIRST_SHOWN_SECOND = -62135596800.0;
constexpr double END_OF_SHOWN_SECONDS = 253402300800.0;
constexpr char UNSHOWN_DATE_TEXT[] = "\"(date not within the years 1 to 9999)\"";

struct render_budget {
    size_t objects_left;
    size_t text_end; // the output may not grow past this length
    rendering style;
};

bool render(text_buffer *out, CFTypeRef value, int depth_left, render_budget *budget);

// Appends the UTF-8 form of one code point below 0x110000; a surrogate
// gets the three-byte form that append_json_string turns into an escape.
void put_code_point(char **out, uint32_t code_point) {
    unsigned char *next = reinterpret_cast<unsigned char *>(*out);
    if (code_point < 0x80) {
        *next++ = static_cast<unsigned char>(code_point);
    } else if (code_point < 0x800) {
        *next++ = static_cast<unsigned char>(0xC0 | code_point >> 6);
        *next++ = static_cast<unsigned char>(0x80 | (code_point & 0x3F));
    } else if (code_point < 0x10000) {
        *next++ = static_cast<unsigned char>(0xE0 | code_point >> 12);
        *next++ = static_cast<unsigned char>(0x80 | (code_point >> 6 & 0x3F));
        *next++ = static_cast<unsigned char>(0x80 | (code_point & 0x3F));
    } else {
        *next++ = static_cast<unsigned char>(0xF0 | code_point >> 18);
        *next++ = static_cast<unsigned char>(0x80 | (code_point >> 12 & 0x3F));
        *next++ = static_cast<unsigned char>(0x80 | (code_point >> 6 & 0x3F));
        *next++ = static_cast<unsigned char>(0x80 | (code_point & 0x3F));
    }
    *out = reinterpret_cast<char *>(next);
}

// Every code unit of a string, U+0000 and unpaired surrogates included,
// as UTF-8 in a new buffer that the caller frees (a surrogate without its
// partner in its three-byte form); none when memory is short. Taking the
// units rather than a C string keeps what follows a U+0000, and with it
// keys that differ only there. Three bytes per unit are always enough.
char *copy_utf8(CFStringRef string, size_t *length) {
    size_t count = static_cast<size_t>(CFStringGetLength(string));
    UniChar *units = static_cast<UniChar *>(calloc(count + 1, sizeof(UniChar)));
    char *text = static_cast<char *>(malloc(count * 3 + 1));
    if (units == nullptr || text == nullptr) {
        free(units);
        free(text);
        return nullptr;
    }
    CFStringGetCharacters(string, CFRangeMake(0, static_cast<CFIndex>(count)), units);
    char *end = text;
    for (size_t i = 0; i < count; ++i) {
        uint32_t unit = units[i];
        bool pair = unit >= 0xD800 && unit <= 0xDBFF && i + 1 < count && units[i + 1] >= 0xDC00 &&
                    units[i + 1] <= 0xDFFF;
        if (pair)
            unit = 0x10000 + ((unit - 0xD800) << 10) + (units[++i] - 0xDC00);
        put_code_point(&end, unit);
    }
    free(units);
    *length = static_cast<size_t>(end - text);
    return text;
}

void append_string_value(text_buffer *out, CFStringRef string) {
    size_t length = 0;
    char *text = copy_utf8(string, &length);
    if (text == nullptr) {
        out->out_of_memory = true;
        return;
    }
    append_json_string(out, text, length);
    free(text);
}

void append_number(text_buffer *out, CFNumberRef number) {
    char digits[64];
    long long integer = 0;
    double real = 0;
    if (!CFNumberIsFloatType(number) && CFNumberGetValue(number, kCFNumberLongLongType, &integer))
        snprintf(digits, sizeof digits, "%lld", integer);
    else if (CFNumberGetValue(number, kCFNumberDoubleType, &real) && isfinite(real))
        snprintf(digits, sizeof digits, "%.17g", real);
    else
        snprintf(digits, sizeof digits, "null");
    append_text(out, digits);
}

void append_base64(text_buffer *out, CFDataRef data) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const uint8_t *bytes = CFDataGetBytePtr(data);
    size_t length = static_cast<size_t>(CFDataGetLength(data));
    append_text(out, "\"");
    for (size_t i = 0; i < length; i += 3) {
        uint32_t group = static_cast<uint32_t>(bytes[i]) << 16;
        if (i + 1 < length)
            group |= static_cast<uint32_t>(bytes[i + 1]) << 8;
        if (i + 2 < length)
            group |= bytes[i + 2];
        char quad[4] = {alphabet[group >> 18 & 63], alphabet[group >> 12 & 63],
                        i + 1 < length ? alphabet[group >> 6 & 63] : '=', i + 2 < length ? alphabet[group & 63] : '='};
        append_bytes(out, quad, sizeof quad);
    }
    append_text(out, "\"");
}

// The civil date of a day counted from 1970-01-01 in the proleptic
// Gregorian calendar (after Howard Hinnant's days-to-civil algorithm).
void civil_from_days(int64_t days, int64_t *year, unsigned *month, unsigned *day) {
    days += 719468;
    int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    unsigned day_of_era = static_cast<unsigned>(days - era * 146097);
    unsigned year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    unsigned day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    unsigned shifted_month = (5 * day_of_year + 2) / 153;
    *day = day_of_year - (153 * shifted_month + 2) / 5 + 1;
    *month = shifted_month < 10 ? shifted_month + 3 : shifted_month - 9;
    *year = static_cast<int64_t>(year_of_era) + era * 400 + (*month <= 2);
}

// ISO 8601 has four digits for the year, so only years 1 to 9999 are
// written; anything else, and a value that is no number of seconds at all,
// is shown as unknown. The range is checked on the floating-point value, so
// the conversion to an integer below is always defined.
void append_date(text_buffer *out, CFDateRef date, rendering style) {
    double seconds = floor(CFDateGetAbsoluteTime(date)) + CF_EPOCH_OFFSET;
    if (!(seconds >= FIRST_SHOWN_SECOND && seconds < END_OF_SHOWN_SECONDS)) {
        append_text(out, style == rendering::for_programs ? "null" : UNSHOWN_DATE_TEXT);
        return;
    }
    int64_t whole = static_cast<int64_t>(seconds);
    int64_t days = whole >= 0 ? whole / 86400 : (whole - 86399) / 86400;
    int64_t second_of_day = whole - days * 86400;
    int64_t year;
    unsigned month, day;
    civil_from_days(days, &year, &month, &day);
    char text[32];
    snprintf(text, sizeof text, "\"%04d-%02u-%02uT%02d:%02d:%02dZ\"", static_cast<int>(year), month, day,
             static_cast<int>(second_of_day / 3600), static_cast<int>(second_of_day / 60 % 60),
             static_cast<int>(second_of_day % 60));
    append_text(out, text);
}

// One dictionary entry, with its key as text for ordering: UTF-8 for a
// string key, its JSON rendering for any other.
struct keyed_entry {
    char *key_text;
    size_t key_length;
    bool key_is_string;
    CFTypeRef value;
};

int by_key_bytes(const void *left, const void *right) {
    const keyed_entry *a = static_cast<const keyed_entry *>(left);
    const keyed_entry *b = static_cast<const keyed_entry *>(right);
    int order = memcmp(a->key_text, b->key_text, a->key_length < b->key_length ? a->key_length : b->key_length);
    if (order != 0)
        return order;
    if (a->key_length != b->key_length)
        return a->key_length < b->key_length ? -1 : 1;
    // The string "1" and the number 1 have the same text.
    return a->key_is_string == b->key_is_string ? 0 : a->key_is_string ? -1 : 1;
}

// The key as the text it is ordered by. False when memory is short or the
// key alone breaks the budget.
bool describe_key(CFTypeRef key, int depth_left, render_budget *budget, keyed_entry *entry) {
    entry->key_is_string = key != nullptr && CFGetTypeID(key) == CFStringGetTypeID();
    if (entry->key_is_string) {
        entry->key_text = copy_utf8(static_cast<CFStringRef>(key), &entry->key_length);
        return entry->key_text != nullptr;
    }
    text_buffer rendered;
    bool fits = render(&rendered, key, depth_left, budget) && !rendered.out_of_memory;
    append_bytes(&rendered, "", 1);
    entry->key_text = rendered.data;
    entry->key_length = rendered.length > 0 ? rendered.length - 1 : 0;
    return fits && !rendered.out_of_memory;
}

void put_entry_key(text_buffer *out, const keyed_entry &entry, bool as_object) {
    if (!as_object)
        append_text(out, "[");
    if (entry.key_is_string)
        append_json_string(out, entry.key_text, entry.key_length);
    else
        append_bytes(out, entry.key_text, entry.key_length);
    append_text(out, as_object ? ":" : ",");
}

// A JSON object when every key is a string. The store and the platform's
// writers hold only such dictionaries, but the platform's reader takes other
// keys from a crafted binary property list; shown as object keys, the
// number 1 and the string "1" would be the same key. Such a dictionary is an
// array of [key, value] pairs instead, each key in its own JSON form.
bool render_dictionary(text_buffer *out, CFDictionaryRef dictionary, int depth_left, render_budget *budget) {
    size_t count = static_cast<size_t>(CFDictionaryGetCount(dictionary));
    const void **keys = static_cast<const void **>(calloc(count + 1, sizeof(void *)));
    const void **values = static_cast<const void **>(calloc(count + 1, sizeof(void *)));
    keyed_entry *entries = static_cast<keyed_entry *>(calloc(count + 1, sizeof(keyed_entry)));
    bool fits = keys != nullptr && values != nullptr && entries != nullptr;
    if (!fits)
        out->out_of_memory = true;
    else
        CFDictionaryGetKeysAndValues(dictionary, keys, values);
    for (size_t i = 0; fits && i < count; ++i) {
        entries[i].value = values[i];
        fits = describe_key(keys[i], depth_left, budget, &entries[i]);
    }
    bool as_object = true;
    for (size_t i = 0; fits && i < count; ++i)
        as_object = as_object && entries[i].key_is_string;
    if (fits) {
        // The store keeps no order; sorting makes equal values print alike.
        qsort(entries, count, sizeof(keyed_entry), by_key_bytes);
        append_text(out, as_object ? "{" : "[");
        for (size_t i = 0; fits && i < count; ++i) {
            if (i > 0)
                append_text(out, ",");
            put_entry_key(out, entries[i], as_object);
            fits = render(out, entries[i].value, depth_left, budget);
            if (!as_object)
                append_text(out, "]");
        }
        append_text(out, as_object ? "}" : "]");
    }
    for (size_t i = 0; entries != nullptr && i < count; ++i)
        free(entries[i].key_text);
    free(entries);
    free(values);
    free(keys);
    return fits;
}

bool render_array(text_buffer *out, CFArrayRef array, int depth_left, render_budget *budget) {
    CFIndex count = CFArrayGetCount(array);
    append_text(out, "[");
    for (CFIndex i = 0; i < count; ++i) {
        if (i > 0)
            append_text(out, ",");
        if (!render(out, CFArrayGetValueAtIndex(array, i), depth_left, budget))
            return false;
    }
    append_text(out, "]");
    return true;
}

// False as soon as the budget is spent; OUT then holds a partial rendering
// that the caller discards.
bool render(text_buffer *out, CFTypeRef value, int depth_left, render_budget *budget) {
    if (budget->objects_left == 0 || depth_left <= 0 || out->length > budget->text_end)
        return false;
    --budget->objects_left;
    CFTypeID kind = value != nullptr ? CFGetTypeID(value) : 0;
    if (value == nullptr)
        append_text(out, "null");
    else if (kind == CFDictionaryGetTypeID())
        return render_dictionary(out, static_cast<CFDictionaryRef>(value), depth_left - 1, budget) &&
               out->length <= budget->text_end;
    else if (kind == CFArrayGetTypeID())
        return render_array(out, static_cast<CFArrayRef>(value), depth_left - 1, budget) &&
               out->length <= budget->text_end;
    else if (kind == CFStringGetTypeID())
        append_string_value(out, static_cast<CFStringRef>(value));
    else if (kind == CFNumberGetTypeID())
        append_number(out, static_cast<CFNumberRef>(value));
    else if (kind == CFBooleanGetTypeID())
        append_text(out, value == kCFBooleanTrue ? "true" : "false");
    else if (kind == CFDataGetTypeID())
        append_base64(out, static_cast<CFDataRef>(value));
    else if (kind == CFDateGetTypeID())
        append_date(out, static_cast<CFDateRef>(value), budget->style);
    else
        append_text(out, "null");
    return out->length <= budget->text_end;
}

// The length of the sequence at BYTES and its code point in *CODE_POINT;
// 0 for a byte that starts no sequence of the UTF-8 form (surrogates in
// their three-byte form included, since copy_utf8 writes them).
size_t decode_utf8(const unsigned char *bytes, size_t available, uint32_t *code_point) {
    unsigned char lead = bytes[0];
    size_t size = lead < 0x80 ? 1 : lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3
                                 : lead >= 0xF0 && lead <= 0xF4 ? 4 : 0;
    if (size == 0 || size > available)
        return 0;
    uint32_t value = size == 1 ? lead : lead & (0x7F >> size);
    for (size_t k = 1; k < size; ++k) {
        if ((bytes[k] & 0xC0) != 0x80)
            return 0;
        value = value << 6 | (bytes[k] & 0x3F);
    }
    static constexpr uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (value < smallest[size] || value > 0x10FFFF)
        return 0;
    *code_point = value;
    return size;
}

// Quotes and backslashes must be escaped; control characters (C0, DEL and
// C1) are, so that the text is safe on a terminal, and so are the line and
// paragraph separators, so that every value stays on its line for any
// reader. A surrogate alone has no UTF-8 form that a JSON reader accepts,
// but has its \u escape.
bool needs_escape(uint32_t code_point, size_t size) {
    return size == 0 || code_point < 0x20 || code_point == '"' || code_point == '\\' ||
           (code_point >= 0x7F && code_point <= 0x9F) || code_point == 0x2028 || code_point == 0x2029 ||
           (code_point >= 0xD800 && code_point <= 0xDFFF);
}

void append_escape(text_buffer *out, uint32_t code_point) {
    static constexpr char hex[] = "0123456789abcdef";
    char escape[7] = {'\\', 0, 0, 0, 0, 0, 0};
    switch (code_point) {
    case '"': escape[1] = '"'; break;
    case '\\': escape[1] = '\\'; break;
    case '\n': escape[1] = 'n'; break;
    case '\t': escape[1] = 't'; break;
    case '\r': escape[1] = 'r'; break;
    default:
        escape[1] = 'u';
        for (int k = 0; k < 4; ++k)
            escape[2 + k] = hex[code_point >> (12 - 4 * k) & 15];
    }
    append_text(out, escape);
}

} // namespace

void append_json_value(text_buffer *out, CFTypeRef value, rendering style) {
    size_t start = out->length;
    render_budget budget = {MAX_OBJECTS, start + MAX_TEXT, style};
    if (render(out, value, MAX_DEPTH, &budget))
        return;
    truncate_text(out, start);
    append_json_string(out, VALUE_TOO_LARGE, sizeof VALUE_TOO_LARGE - 1);
}

void append_json_string(text_buffer *out, const char *utf8, size_t length) {
    append_text(out, "\"");
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(utf8);
    size_t plain_from = 0;
    for (size_t i = 0; i < length;) {
        uint32_t code_point = 0;
        size_t size = decode_utf8(bytes + i, length - i, &code_point);
        if (!needs_escape(code_point, size)) {
            i += size;
            continue;
        }
        append_bytes(out, utf8 + plain_from, i - plain_from);
        append_escape(out, size == 0 ? 0xFFFD : code_point);
        i += size == 0 ? 1 : size;
        plain_from = i;
    }
    append_bytes(out, utf8 + plain_from, length - plain_from);
    append_text(out, "\"");
}
