// Binary property-list writer ("bplist00"): header, objects, offset table,
// 32-byte trailer. Each distinct value is written once and referred to by
// index, so a value shared many times (as parsed values are) stays small;
// equal strings share one object too. A value's index lives in its mark
// while the writer runs, which saves a lookup table keyed by address.
// Integers take the fewest bytes the format allows; offsets and references
// the fewest of 1, 2, 4 or 8 bytes that CoreFoundation's reader accepts:
// enough to reach the offset table's start and to hold the object count.
#include "platform/linux/cf_buffer.h"
#include "platform/linux/cf_object.h"
#include "platform/linux/cf_unicode.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

namespace {

// Output may be as large as memory allows; the callers bound what they keep.
constexpr size_t output_limit = SIZE_MAX / 2;

// A value's mark holds its index + 1 once collected, with this bit set
// while its children are being collected.
constexpr uint32_t collecting = 0x80000000u;
constexpr uint64_t object_limit = collecting - 1;

// A collected string, by content; probes compare the hash before touching
// the string itself.
struct string_slot {
    uint64_t hash;
    uint64_t index_plus_one;    // 0: empty
};

struct bplist_writer {
    CFTypeRef *objects;     // borrowed, in index order; each one marked
    uint64_t count;
    uint64_t capacity;
    string_slot *strings;
    size_t string_count;
    size_t strings_size;
    cf_buffer out;
};

ovrik_cf_object *writable(CFTypeRef value) { return const_cast<ovrik_cf_object *>(cf_object_of(value)); }

string_slot *find_string(const bplist_writer &w, string_slot *table, size_t size, const cf_string *string,
                          uint64_t hash) {
    size_t mask = size - 1;
    size_t slot = hash & mask;
    while (table[slot].index_plus_one &&
           (table[slot].hash != hash ||
            !cf_string_equal(cf_as_string(w.objects[table[slot].index_plus_one - 1]), string)))
        slot = (slot + 1) & mask;
    return &table[slot];
}

string_slot *find_string(bplist_writer &w, const cf_string *string) {
    return find_string(w, w.strings, w.strings_size, string, cf_string_hash(string));
}

bool grow_objects(bplist_writer &w) {
    if (w.count < w.capacity)
        return true;
    uint64_t capacity = w.capacity ? w.capacity * 2 : 64;
    CFTypeRef *objects = static_cast<CFTypeRef *>(realloc(w.objects, capacity * sizeof(CFTypeRef)));
    if (!objects || w.count >= object_limit) {
        if (objects)
            w.objects = objects;
        errno = ENOMEM;
        return false;
    }
    w.objects = objects;
    w.capacity = capacity;
    return true;
}

// The table stays at most half full, so a probe always ends.
bool grow_strings(bplist_writer &w) {
    if ((w.string_count + 1) * 2 <= w.strings_size)
        return true;
    size_t size = w.strings_size ? w.strings_size * 2 : 128;
    string_slot *table = static_cast<string_slot *>(calloc(size, sizeof(string_slot)));
    if (!table) {
        errno = ENOMEM;
        return false;
    }
    for (size_t i = 0; i < w.strings_size; i++) {
        if (!w.strings[i].index_plus_one)
            continue;
        size_t slot = w.strings[i].hash & (size - 1);
        while (table[slot].index_plus_one)
            slot = (slot + 1) & (size - 1);
        table[slot] = w.strings[i];
    }
    free(w.strings);
    w.strings = table;
    w.strings_size = size;
    return true;
}

// Leaves every value as it was found: unmarked.
void clear_marks(bplist_writer &w) {
    for (uint64_t i = 0; i < w.count; i++)
        writable(w.objects[i])->mark = 0;
}

// The index of a collected value: its own, or that of the equal string
// collected first.
uint64_t index_of(bplist_writer &w, CFTypeRef value) {
    uint32_t mark = cf_object_of(value)->mark;
    if (mark)
        return (mark & ~collecting) - 1;
    return find_string(w, cf_as_string(value))->index_plus_one - 1;
}

bool is_writable_kind(uint32_t kind) { return kind >= cf_kind_dictionary && kind <= cf_kind_date; }

bool collect(bplist_writer &w, CFTypeRef value, int depth_left);

bool collect_children(bplist_writer &w, CFTypeRef value, int depth_left) {
    if (const cf_array *array = cf_as_array(value)) {
        for (CFIndex i = 0; i < array->count; i++)
            if (!collect(w, array->items[i], depth_left))
                return false;
    } else if (const cf_dictionary *dictionary = cf_as_dictionary(value)) {
        for (CFIndex i = 0; i < dictionary->count; i++)
            if (!collect(w, dictionary->entries[i].key, depth_left))
                return false;
        for (CFIndex i = 0; i < dictionary->count; i++)
            if (!collect(w, dictionary->entries[i].value, depth_left))
                return false;
    }
    return true;
}

// Gives every distinct value below `value` an index, parents before
// children. Fails for a value that contains itself, for nesting deeper than
// the reader accepts, and for values that are not property-list values.
bool collect(bplist_writer &w, CFTypeRef value, int depth_left) {
    if (!value || !is_writable_kind(cf_object_of(value)->kind)) {
        errno = EINVAL;
        return false;
    }
    ovrik_cf_object *object = writable(value);
    if (object->mark) {
        if (object->mark & collecting) {
            errno = ELOOP;
            return false;
        }
        return true;
    }
    const cf_string *string = cf_as_string(value);
    string_slot *shared = nullptr;
    if (string) {
        if (!grow_strings(w))
            return false;
        shared = find_string(w, string);
        if (shared->index_plus_one)
            return true;
    }
    if (!grow_objects(w))
        return false;
    uint64_t index = w.count++;
    w.objects[index] = value;
    object->mark = static_cast<uint32_t>(index + 1) | collecting;
    if (shared) {
        *shared = string_slot{string->hash, index + 1};
        w.string_count++;
    }
    bool container = cf_as_array(value) || cf_as_dictionary(value);
    if (container && depth_left <= 0) {
        errno = ELOOP;
        return false;
    }
    if (container && !collect_children(w, value, depth_left - 1))
        return false;
    object->mark &= ~collecting;
    return true;
}

unsigned size_for(uint64_t largest) {
    if (largest <= 0xFF)
        return 1;
    if (largest <= 0xFFFF)
        return 2;
    return largest <= 0xFFFFFFFFull ? 4 : 8;
}

void put_integer(cf_buffer *out, int64_t value) {
    if (value < 0) {
        cf_buffer_append_byte(out, 0x13);
        cf_buffer_append_be(out, static_cast<uint64_t>(value), 8);
        return;
    }
    unsigned size = size_for(static_cast<uint64_t>(value));
    static constexpr uint8_t marker_of_size[9] = {0, 0x10, 0x11, 0, 0x12, 0, 0, 0, 0x13};
    cf_buffer_append_byte(out, marker_of_size[size]);
    cf_buffer_append_be(out, static_cast<uint64_t>(value), size);
}

void put_marker(cf_buffer *out, uint8_t kind, uint64_t count) {
    if (count < 15) {
        cf_buffer_append_byte(out, static_cast<uint8_t>(kind | count));
        return;
    }
    cf_buffer_append_byte(out, static_cast<uint8_t>(kind | 0x0F));
    put_integer(out, static_cast<int64_t>(count));
}

void put_real(cf_buffer *out, uint8_t marker, double value) {
    uint64_t bits;
    memcpy(&bits, &value, sizeof bits);
    cf_buffer_append_byte(out, marker);
    cf_buffer_append_be(out, bits, 8);
}

// ASCII text as bytes, any other as UTF-16. Every non-ASCII character takes
// more UTF-8 bytes than UTF-16 units, so equal counts mean ASCII.
void put_string(cf_buffer *out, const cf_string *string) {
    const uint8_t *bytes = reinterpret_cast<const uint8_t *>(cf_string_bytes(string));
    if (static_cast<size_t>(string->utf16_length) == string->length) {
        put_marker(out, 0x50, string->length);
        cf_buffer_append(out, bytes, string->length);
        return;
    }
    put_marker(out, 0x60, static_cast<uint64_t>(string->utf16_length));
    if (!cf_buffer_reserve(out, 2 * static_cast<size_t>(string->utf16_length)))
        return;
    for (size_t position = 0; position < string->length;) {
        uint32_t code_point = utf8_next(bytes, &position);
        if (code_point >= 0x10000) {
            code_point -= 0x10000;
            cf_buffer_append_be(out, 0xD800 + (code_point >> 10), 2);
            code_point = 0xDC00 + (code_point & 0x3FF);
        }
        cf_buffer_append_be(out, code_point, 2);
    }
}

void put_reference(bplist_writer &w, CFTypeRef value, unsigned ref_size) {
    cf_buffer_append_be(&w.out, index_of(w, value), ref_size);
}

void put_object(bplist_writer &w, CFTypeRef value, unsigned ref_size) {
    cf_buffer *out = &w.out;
    if (const cf_string *string = cf_as_string(value)) {
        put_string(out, string);
    } else if (const cf_number *number = cf_as_number(value)) {
        if (number->is_float)
            put_real(out, 0x23, number->real);
        else
            put_integer(out, number->integer);
    } else if (cf_is_kind(value, cf_kind_boolean)) {
        cf_buffer_append_byte(out, value == kCFBooleanTrue ? 0x09 : 0x08);
    } else if (const cf_data *data = cf_as_data(value)) {
        put_marker(out, 0x40, data->length);
        cf_buffer_append(out, cf_data_bytes(data), data->length);
    } else if (const cf_date *date = cf_as_date(value)) {
        put_real(out, 0x33, date->at);
    } else if (const cf_array *array = cf_as_array(value)) {
        put_marker(out, 0xA0, static_cast<uint64_t>(array->count));
        for (CFIndex i = 0; i < array->count; i++)
            put_reference(w, array->items[i], ref_size);
    } else if (const cf_dictionary *dictionary = cf_as_dictionary(value)) {
        put_marker(out, 0xD0, static_cast<uint64_t>(dictionary->count));
        for (CFIndex i = 0; i < dictionary->count; i++)
            put_reference(w, dictionary->entries[i].key, ref_size);
        for (CFIndex i = 0; i < dictionary->count; i++)
            put_reference(w, dictionary->entries[i].value, ref_size);
    }
}

// Writes the collected objects, the offset table and the trailer.
bool write_document(bplist_writer &w) {
    uint64_t *offsets = static_cast<uint64_t *>(malloc(w.count * sizeof(uint64_t)));
    if (!offsets) {
        errno = ENOMEM;
        return false;
    }
    // CoreFoundation's reader wants references wide enough for the object
    // count and offsets wide enough for the offset table's own start, not
    // just for the largest index and the last object's offset.
    unsigned ref_size = size_for(w.count);
    cf_buffer_append(&w.out, "bplist00", 8);
    for (uint64_t i = 0; i < w.count; i++) {
        offsets[i] = w.out.length;
        put_object(w, w.objects[i], ref_size);
    }
    uint64_t table_offset = w.out.length;
    unsigned offset_size = size_for(table_offset);
    for (uint64_t i = 0; i < w.count; i++)
        cf_buffer_append_be(&w.out, offsets[i], offset_size);
    free(offsets);
    static constexpr uint8_t unused_and_sort_version[6] = {0, 0, 0, 0, 0, 0};
    cf_buffer_append(&w.out, unused_and_sort_version, sizeof unused_and_sort_version);
    cf_buffer_append_byte(&w.out, static_cast<uint8_t>(offset_size));
    cf_buffer_append_byte(&w.out, static_cast<uint8_t>(ref_size));
    cf_buffer_append_be(&w.out, w.count, 8);
    cf_buffer_append_be(&w.out, 0, 8);
    cf_buffer_append_be(&w.out, table_offset, 8);
    return !w.out.failed;
}

} // namespace

CFDataRef cf_bplist_write(CFPropertyListRef value) {
    bplist_writer w = {};
    w.out = cf_buffer_make(output_limit);
    bool ok = collect(w, value, cf_max_depth) && write_document(w);
    clear_marks(w);
    free(w.objects);
    free(w.strings);
    if (!ok) {
        cf_buffer_free(&w.out);
        return nullptr;
    }
    return cf_buffer_finish_data(&w.out);
}
