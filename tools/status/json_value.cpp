#include "tools/status/json_value.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

namespace {

constexpr size_t MAX_OBJECTS = 65536;
constexpr int MAX_DEPTH = 64;
constexpr size_t MAX_TEXT = 4u << 20;
// Seconds from the Unix epoch to CoreFoundation's, 2001-01-01 00:00:00 UTC.
constexpr double CF_EPOCH_OFFSET = 978307200.0;

struct render_budget {
    size_t objects_left;
    size_t text_end; // the output may not grow past this length
};

bool render(text_buffer *out, CFTypeRef value, int depth_left, render_budget *budget);

// A string's UTF-8 bytes in a new buffer that the caller frees; none when
// memory is short. UTF-8 needs at most three bytes per UTF-16 unit.
char *copy_utf8(CFStringRef string, size_t *length) {
    size_t capacity = static_cast<size_t>(CFStringGetLength(string)) * 3 + 1;
    char *text = static_cast<char *>(malloc(capacity));
    if (text == nullptr)
        return nullptr;
    if (!CFStringGetCString(string, text, static_cast<CFIndex>(capacity), kCFStringEncodingUTF8))
        text[0] = '\0';
    *length = strlen(text);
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

void append_date(text_buffer *out, CFDateRef date) {
    double seconds = floor(CFDateGetAbsoluteTime(date) + CF_EPOCH_OFFSET);
    time_t unix_time = static_cast<time_t>(seconds);
    struct tm utc;
    char text[64];
    if (!isfinite(seconds) || gmtime_r(&unix_time, &utc) == nullptr ||
        strftime(text, sizeof text, "\"%Y-%m-%dT%H:%M:%SZ\"", &utc) == 0) {
        append_text(out, "null");
        return;
    }
    append_text(out, text);
}

// One dictionary entry, with its key as UTF-8 text for ordering.
struct keyed_entry {
    char *key_text;
    size_t key_length;
    CFTypeRef value;
};

int by_key_bytes(const void *left, const void *right) {
    const keyed_entry *a = static_cast<const keyed_entry *>(left);
    const keyed_entry *b = static_cast<const keyed_entry *>(right);
    int order = memcmp(a->key_text, b->key_text, a->key_length < b->key_length ? a->key_length : b->key_length);
    if (order != 0)
        return order;
    return a->key_length < b->key_length ? -1 : a->key_length > b->key_length ? 1 : 0;
}

// The key as the text it is shown under: a string as itself, anything else
// as its own JSON rendering. False when memory is short or the key alone
// breaks the budget.
bool describe_key(CFTypeRef key, int depth_left, render_budget *budget, keyed_entry *entry) {
    if (key != nullptr && CFGetTypeID(key) == CFStringGetTypeID()) {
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
    if (fits) {
        // The store keeps no order; sorting makes equal values print alike.
        qsort(entries, count, sizeof(keyed_entry), by_key_bytes);
        append_text(out, "{");
        for (size_t i = 0; fits && i < count; ++i) {
            if (i > 0)
                append_text(out, ",");
            append_json_string(out, entries[i].key_text, entries[i].key_length);
            append_text(out, ":");
            fits = render(out, entries[i].value, depth_left, budget);
        }
        append_text(out, "}");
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
        append_date(out, static_cast<CFDateRef>(value));
    else
        append_text(out, "null");
    return out->length <= budget->text_end;
}

} // namespace

void append_json_value(text_buffer *out, CFTypeRef value) {
    size_t start = out->length;
    render_budget budget = {MAX_OBJECTS, start + MAX_TEXT};
    if (render(out, value, MAX_DEPTH, &budget))
        return;
    truncate_text(out, start);
    append_json_string(out, VALUE_TOO_LARGE, sizeof VALUE_TOO_LARGE - 1);
}

void append_json_string(text_buffer *out, const char *utf8, size_t length) {
    static constexpr char hex[] = "0123456789abcdef";
    append_text(out, "\"");
    size_t plain_from = 0;
    for (size_t i = 0; i < length; ++i) {
        unsigned char c = static_cast<unsigned char>(utf8[i]);
        if (c >= 0x20 && c != '"' && c != '\\' && c != 0x7f)
            continue;
        append_bytes(out, utf8 + plain_from, i - plain_from);
        plain_from = i + 1;
        char escape[7] = {'\\', static_cast<char>(c), 0, 0, 0, 0, 0};
        if (c == '\n')
            escape[1] = 'n';
        else if (c == '\t')
            escape[1] = 't';
        else if (c == '\r')
            escape[1] = 'r';
        else if (c < 0x20 || c == 0x7f) {
            escape[1] = 'u';
            escape[2] = '0';
            escape[3] = '0';
            escape[4] = hex[c >> 4];
            escape[5] = hex[c & 15];
        }
        append_text(out, escape);
    }
    append_bytes(out, utf8 + plain_from, length - plain_from);
    append_text(out, "\"");
}
