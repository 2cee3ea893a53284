// XML property-list writer (Apple's plist 1.0 document type), for people
// reading a value. Tab-indented, keys in the dictionary's own order.
// Values that the XML form cannot carry exactly give none: characters XML
// 1.0 forbids, and dates outside years 1 to 9999 or NaN. Dates are written
// to the second, as the format has it.
#include "platform/linux/cf_buffer.h"
#include "platform/linux/cf_object.h"

#include <errno.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>

namespace {

// Shared values are written out at each use, so a small value can have a
// huge text form; this bounds it.
constexpr size_t output_limit = size_t(64) << 20;
constexpr double seconds_from_1970_to_2001 = 978307200.0;

bool put_value(cf_buffer *out, CFTypeRef value, int depth);

void indent(cf_buffer *out, int depth) {
    static constexpr char tabs[] = "\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t";
    for (int left = depth; left > 0; left -= 32)
        cf_buffer_append(out, tabs, left < 32 ? left : 32);
}

// The escaped form of a byte that cannot be copied as it is, "" for one
// XML 1.0 forbids, or none for a byte copied unchanged. A carriage return
// is written as a reference: XML readers turn a literal one into a line
// feed.
const char *replacement_for(const uint8_t *bytes, size_t length, size_t i) {
    switch (bytes[i]) {
    case '&': return "&amp;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '\r': return "&#13;";
    case '\t':
    case '\n': return nullptr;
    case 0xEF:
        // U+FFFE and U+FFFF are not XML characters either.
        return i + 2 < length && bytes[i + 1] == 0xBF && bytes[i + 2] >= 0xBE ? "" : nullptr;
    default: return bytes[i] < 0x20 ? "" : nullptr;
    }
}

// Copies the text, escaped, in runs of bytes that need no change. False
// (errno EILSEQ) for a character XML 1.0 cannot carry.
bool put_escaped(cf_buffer *out, const cf_string *string) {
    const uint8_t *bytes = reinterpret_cast<const uint8_t *>(cf_string_bytes(string));
    size_t run = 0;
    for (size_t i = 0; i < string->length; i++) {
        const char *replacement = replacement_for(bytes, string->length, i);
        if (!replacement)
            continue;
        if (!*replacement) {
            errno = EILSEQ;
            return false;
        }
        cf_buffer_append(out, bytes + run, i - run);
        cf_buffer_append_text(out, replacement);
        run = i + 1;
    }
    cf_buffer_append(out, bytes + run, string->length - run);
    return true;
}

void put_element(cf_buffer *out, const char *name, const char *text) {
    cf_buffer_append_byte(out, '<');
    cf_buffer_append_text(out, name);
    cf_buffer_append_byte(out, '>');
    cf_buffer_append_text(out, text);
    cf_buffer_append_text(out, "</");
    cf_buffer_append_text(out, name);
    cf_buffer_append_text(out, ">\n");
}

// The shortest decimal form that reads back as the same double.
void put_real(cf_buffer *out, double value) {
    char text[40];
    if (isnan(value)) {
        snprintf(text, sizeof text, "nan");
    } else if (isinf(value)) {
        snprintf(text, sizeof text, value < 0 ? "-inf" : "inf");
    } else {
        for (int precision = 15; precision <= 17; precision++) {
            snprintf(text, sizeof text, "%.*g", precision, value);
            if (strtod(text, nullptr) == value)
                break;
        }
    }
    put_element(out, "real", text);
}

// Civil date of a day count from 1970-01-01 (proleptic Gregorian).
void civil_from_days(int64_t days, int64_t *year, int *month, int *day) {
    days += 719468;
    int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    int64_t day_of_era = days - era * 146097;
    int64_t year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    int64_t shifted_month = (5 * day_of_year + 2) / 153;
    *day = static_cast<int>(day_of_year - (153 * shifted_month + 2) / 5 + 1);
    *month = static_cast<int>(shifted_month < 10 ? shifted_month + 3 : shifted_month - 9);
    *year = year_of_era + era * 400 + (*month <= 2);
}

bool put_date(cf_buffer *out, CFAbsoluteTime at) {
    double since_1970 = floor(at + seconds_from_1970_to_2001);
    // Years 1 to 9999, the four digits the format allows.
    if (!(since_1970 >= -62135596800.0 && since_1970 < 253402300800.0)) {
        errno = ERANGE;
        return false;
    }
    int64_t seconds = static_cast<int64_t>(since_1970);
    int64_t days = (seconds >= 0 ? seconds : seconds - 86399) / 86400;
    int64_t in_day = seconds - days * 86400;
    int64_t year;
    int month, day;
    civil_from_days(days, &year, &month, &day);
    char text[32];
    snprintf(text, sizeof text, "%04lld-%02d-%02dT%02d:%02d:%02dZ", static_cast<long long>(year), month, day,
             static_cast<int>(in_day / 3600), static_cast<int>(in_day / 60 % 60), static_cast<int>(in_day % 60));
    put_element(out, "date", text);
    return true;
}

void put_data(cf_buffer *out, const cf_data *data, int depth) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    constexpr size_t bytes_per_line = 57;   // 76 characters
    const uint8_t *bytes = cf_data_bytes(data);
    cf_buffer_append_text(out, "<data>\n");
    for (size_t line = 0; line < data->length; line += bytes_per_line) {
        indent(out, depth);
        size_t end = data->length - line < bytes_per_line ? data->length : line + bytes_per_line;
        for (size_t i = line; i < end; i += 3) {
            uint32_t group = uint32_t(bytes[i]) << 16;
            if (i + 1 < end)
                group |= uint32_t(bytes[i + 1]) << 8;
            if (i + 2 < end)
                group |= bytes[i + 2];
            char quad[4] = {alphabet[group >> 18], alphabet[group >> 12 & 63], alphabet[group >> 6 & 63],
                            alphabet[group & 63]};
            if (i + 1 >= end)
                quad[2] = '=';
            if (i + 2 >= end)
                quad[3] = '=';
            cf_buffer_append(out, quad, 4);
        }
        cf_buffer_append_byte(out, '\n');
    }
    indent(out, depth);
    cf_buffer_append_text(out, "</data>\n");
}

bool put_array(cf_buffer *out, const cf_array *array, int depth) {
    if (array->count == 0) {
        cf_buffer_append_text(out, "<array/>\n");
        return true;
    }
    cf_buffer_append_text(out, "<array>\n");
    for (CFIndex i = 0; i < array->count; i++) {
        indent(out, depth + 1);
        if (!put_value(out, array->items[i], depth + 1))
            return false;
    }
    indent(out, depth);
    cf_buffer_append_text(out, "</array>\n");
    return true;
}

bool put_dictionary(cf_buffer *out, const cf_dictionary *dictionary, int depth) {
    if (dictionary->count == 0) {
        cf_buffer_append_text(out, "<dict/>\n");
        return true;
    }
    cf_buffer_append_text(out, "<dict>\n");
    for (CFIndex i = 0; i < dictionary->count; i++) {
        indent(out, depth + 1);
        cf_buffer_append_text(out, "<key>");
        if (!put_escaped(out, cf_as_string(dictionary->entries[i].key)))
            return false;
        cf_buffer_append_text(out, "</key>\n");
        indent(out, depth + 1);
        if (!put_value(out, dictionary->entries[i].value, depth + 1))
            return false;
    }
    indent(out, depth);
    cf_buffer_append_text(out, "</dict>\n");
    return true;
}

// Writes one value whose line is already indented to `depth`.
bool put_value(cf_buffer *out, CFTypeRef value, int depth) {
    if (out->failed)
        return false;
    if (const cf_string *string = cf_as_string(value)) {
        cf_buffer_append_text(out, "<string>");
        if (!put_escaped(out, string))
            return false;
        cf_buffer_append_text(out, "</string>\n");
    } else if (const cf_number *number = cf_as_number(value)) {
        if (number->is_float) {
            put_real(out, number->real);
        } else {
            char text[24];
            snprintf(text, sizeof text, "%lld", static_cast<long long>(number->integer));
            put_element(out, "integer", text);
        }
    } else if (cf_is_kind(value, cf_kind_boolean)) {
        cf_buffer_append_text(out, value == kCFBooleanTrue ? "<true/>\n" : "<false/>\n");
    } else if (const cf_data *data = cf_as_data(value)) {
        put_data(out, data, depth);
    } else if (const cf_date *date = cf_as_date(value)) {
        return put_date(out, date->at);
    } else if (const cf_array *array = cf_as_array(value)) {
        return depth < cf_max_depth && put_array(out, array, depth);
    } else if (const cf_dictionary *dictionary = cf_as_dictionary(value)) {
        return depth < cf_max_depth && put_dictionary(out, dictionary, depth);
    } else {
        errno = EINVAL;
        return false;
    }
    return true;
}

} // namespace

CFDataRef cf_xml_plist_write(CFPropertyListRef value) {
    cf_buffer out = cf_buffer_make(output_limit);
    cf_buffer_append_text(&out, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                                "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
                                "<plist version=\"1.0\">\n");
    if (!put_value(&out, value, 0)) {
        cf_buffer_free(&out);
        return nullptr;
    }
    cf_buffer_append_text(&out, "</plist>\n");
    return cf_buffer_finish_data(&out);
}
