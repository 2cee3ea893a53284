// Binary property-list reader ("bplist00"), for any input: every offset,
// count and reference is checked against the input before use, and the
// result is bounded in three ways. Nesting deeper than cf_max_depth is
// refused, and so is an object that contains itself. Each object is built
// once and shared by every reference to it, so a small input whose objects
// refer to each other many times cannot expand into a huge tree. And the
// bytes that the objects span together may not exceed the object area,
// as is true of any file a writer produced: objects laid over each other
// cannot make the total work or memory grow faster than the input.
//
// It refuses what was measured to be refused by CoreFoundation's reader:
// offsets too narrow to hold the offset table's start, references too
// narrow to hold the object count, anything between the offset table and
// the trailer, any offset-table entry at or past the table's start (used
// or not), and UTF-16 strings of no characters. It also refuses some
// documents that the platform reads:
//   - anything but a binary property list (XML and OpenStep text too);
//   - headers "bplist0X" with X other than 0 (the platform takes any X);
//   - offset and reference sizes of 9 to 16 bytes (the platform reads
//     their low 8 bytes), and counts written as 16- or 32-byte integers;
//   - arrays and dictionaries nested deeper than cf_max_depth (512), even
//     an empty one at level 513, which the platform takes;
//   - dictionaries that name a key twice (the platform keeps the first);
//   - objects laid over each other that, counted once for each table
//     entry read, span more bytes than the object area holds; within that
//     room (two entries at one object beside unused bytes) they are read
//     as the platform reads them;
//   - ASCII strings with bytes of 0x80 or above (the platform reads them as
//     Latin-1), and UTF-16 strings with unpaired surrogates (the platform
//     keeps them);
//   - 16-byte integers other than a zero high half over a low half below
//     2^63 (the platform reads the low 64 bits as unsigned, so a 16-byte -1
//     is 2^64-1 there, a value a number here cannot hold, and its writer
//     emits a zero high half over 2^63 or more for large unsigned values);
//   - null, sets, UIDs and keys that are not strings (the platform parses
//     them, but its own writer refuses them).
// A stored document the tool reads always comes from a platform writer in
// the binary form, which produces none of these but the 16-byte integers
// at or above 2^63 and nesting past 512 levels (no DNS dictionary's).
// Where it reads a NaN, or a 4-byte infinity, the platform keeps its own
// 8-byte constant instead; this reader keeps the bits and the width. No
// answer depends on it: CFEqual gives the same verdicts either way.
#include "platform/linux/cf_object.h"
#include "platform/linux/cf_unicode.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

namespace {

constexpr size_t header_size = 8;
constexpr size_t trailer_size = 32;
// Documents of up to this many objects (every DNS dictionary and envelope
// in use) keep their tables on the stack: two allocations fewer per parse.
constexpr uint64_t stack_objects = 32;

enum : uint8_t { unvisited = 0, in_progress = 1, built = 2 };

struct bplist_reader {
    const uint8_t *bytes;
    size_t objects_end;         // objects lie in [header_size, objects_end)
    const uint8_t *offset_table;
    unsigned offset_size;
    unsigned ref_size;
    uint64_t object_count;
    uint64_t top;
    CFTypeRef *built_objects;   // one reference each, by index
    uint8_t *state;             // by index
    size_t unclaimed;           // object-area bytes not yet spanned by an object
};

uint64_t read_be(const uint8_t *bytes, unsigned size) {
    uint64_t value = 0;
    for (unsigned i = 0; i < size; i++)
        value = value << 8 | bytes[i];
    return value;
}

// `value` can be written in `size` bytes (1 to 8).
bool fits(uint64_t value, unsigned size) { return size >= 8 || value >> (8 * size) == 0; }

// Checks the header and trailer and fills the layout; false when they
// cannot describe a valid document of `length` bytes.
bool read_layout(bplist_reader &r, const uint8_t *bytes, size_t length) {
    if (length < header_size + 1 + 1 + trailer_size || memcmp(bytes, "bplist00", header_size) != 0)
        return false;
    const uint8_t *trailer = bytes + length - trailer_size;
    r.bytes = bytes;
    r.offset_size = trailer[6];
    r.ref_size = trailer[7];
    r.object_count = read_be(trailer + 8, 8);
    uint64_t top = read_be(trailer + 16, 8);
    uint64_t table_offset = read_be(trailer + 24, 8);
    size_t table_end = length - trailer_size;
    if (r.offset_size < 1 || r.offset_size > 8 || r.ref_size < 1 || r.ref_size > 8)
        return false;
    // As CoreFoundation's reader requires: offsets wide enough to hold the
    // table's own start, references wide enough to hold the object count,
    // and a table that ends exactly where the trailer begins.
    if (!fits(table_offset, r.offset_size) || !fits(r.object_count, r.ref_size))
        return false;
    if (table_offset <= header_size || table_offset > table_end)
        return false;
    uint64_t table_size = table_end - table_offset;
    if (r.object_count == 0 || r.object_count > table_size / r.offset_size ||
        r.object_count * r.offset_size != table_size || top >= r.object_count)
        return false;
    // The platform checks every entry against the table's start before it
    // parses anything, whether or not a reference reaches the entry; those
    // that are reached are held to more when their objects are built.
    for (uint64_t i = 0; i < r.object_count; i++)
        if (read_be(bytes + table_offset + i * r.offset_size, r.offset_size) >= table_offset)
            return false;
    r.top = top;
    r.objects_end = static_cast<size_t>(table_offset);
    r.offset_table = bytes + table_offset;
    r.unclaimed = r.objects_end - header_size;
    return true;
}

// Takes `size` bytes at `offset` as part of one object: false when they
// pass the end of the object area or exceed what is left unclaimed.
bool claim(bplist_reader &r, size_t offset, uint64_t size) {
    if (size > r.objects_end - offset || size > r.unclaimed)
        return false;
    r.unclaimed -= static_cast<size_t>(size);
    return true;
}

// Reads the element count that follows a marker whose low nibble is
// `nibble`: the nibble itself, or 15 and an integer object. Fills the count
// and where the payload starts.
bool read_count(const bplist_reader &r, size_t offset, uint8_t nibble, uint64_t *count, size_t *payload) {
    if (nibble < 15) {
        *count = nibble;
        *payload = offset + 1;
        return true;
    }
    if (r.objects_end - offset < 2)
        return false;
    uint8_t marker = r.bytes[offset + 1];
    if ((marker & 0xF0) != 0x10 || (marker & 0x0F) > 3)
        return false;
    unsigned size = 1u << (marker & 0x0F);
    if (r.objects_end - offset - 2 < size)
        return false;
    *count = read_be(r.bytes + offset + 2, size);
    *payload = offset + 2 + size;
    return *count < (uint64_t(1) << 62);
}

// The payload of `count` units of `unit` bytes starting at `payload` fits
// the object area; claims marker, count and payload together.
bool claim_payload(bplist_reader &r, size_t offset, size_t payload, uint64_t count, unsigned unit) {
    if (payload > r.objects_end || count > (r.objects_end - payload) / unit)
        return false;
    return claim(r, offset, payload - offset + count * unit);
}

CFTypeRef build_index(bplist_reader &r, uint64_t index, int depth_left);

// Integers: 1, 2 and 4 bytes are unsigned, 8 bytes signed. CoreFoundation
// reads only the low half of 16 bytes, as unsigned, and its writer sets no
// other: so 16 bytes are taken only with a zero high half and a low half
// below 2^63, the values both sides read alike.
CFTypeRef build_integer(bplist_reader &r, size_t offset, uint8_t nibble) {
    if (nibble > 4)
        return nullptr;
    unsigned size = 1u << nibble;
    if (!claim(r, offset, 1 + size))
        return nullptr;
    const uint8_t *p = r.bytes + offset + 1;
    if (size == 16) {
        if (read_be(p, 8) != 0 || (p[8] & 0x80))
            return nullptr;
        p += 8;
        size = 8;
    }
    uint64_t raw = read_be(p, size);
    return cf_number_create_integer(static_cast<int64_t>(raw), kCFNumberSInt64Type);
}

CFTypeRef build_real(bplist_reader &r, size_t offset, uint8_t marker) {
    unsigned size = marker == 0x22 ? 4 : 8;
    if (!claim(r, offset, 1 + size))
        return nullptr;
    uint64_t bits = read_be(r.bytes + offset + 1, size);
    if (marker == 0x33) {
        double at;
        memcpy(&at, &bits, sizeof at);
        return CFDateCreate(kCFAllocatorDefault, at);
    }
    if (size == 4) {
        uint32_t narrow = static_cast<uint32_t>(bits);
        float value;
        memcpy(&value, &narrow, sizeof value);
        return cf_number_create_real(value, kCFNumberFloat32Type);
    }
    double value;
    memcpy(&value, &bits, sizeof value);
    return cf_number_create_real(value, kCFNumberFloat64Type);
}

CFTypeRef build_bytes(bplist_reader &r, size_t offset, uint8_t marker) {
    uint64_t count;
    size_t payload;
    unsigned unit = (marker >> 4) == 0x6 ? 2 : 1;
    if (!read_count(r, offset, marker & 0x0F, &count, &payload) || !claim_payload(r, offset, payload, count, unit))
        return nullptr;
    const uint8_t *p = r.bytes + payload;
    switch (marker >> 4) {
    case 0x4:
        return CFDataCreate(kCFAllocatorDefault, p, static_cast<CFIndex>(count));
    case 0x5:
        if (ascii_run(p, static_cast<size_t>(count)) != count)
            return nullptr;
        return cf_string_create_utf8(p, count);
    default:
        // The platform refuses a UTF-16 string of no characters, however its
        // count is written. No writer makes one (an empty string is ASCII),
        // so it can only be damage: one flipped bit in the marker of an
        // eight-character string (0x68 to 0x60) empties it.
        if (count == 0)
            return nullptr;
        return cf_string_create_utf16be(p, count);
    }
}

CFTypeRef build_array(bplist_reader &r, const uint8_t *refs, uint64_t count, int depth_left) {
    cf_array *array = cf_array_allocate_fixed(static_cast<CFIndex>(count));
    if (!array)
        return nullptr;
    for (uint64_t i = 0; i < count; i++) {
        CFTypeRef item = build_index(r, read_be(refs + i * r.ref_size, r.ref_size), depth_left);
        if (!item) {
            CFRelease(array);
            return nullptr;
        }
        cf_array_push(array, CFRetain(item));
    }
    return array;
}

// Keys must be strings, each present once: a document that names a key
// twice has no single meaning, so it is refused.
CFTypeRef build_dictionary(bplist_reader &r, const uint8_t *refs, uint64_t count, int depth_left) {
    cf_dictionary *dictionary = cf_dictionary_allocate_fixed(static_cast<CFIndex>(count));
    if (!dictionary)
        return nullptr;
    const uint8_t *value_refs = refs + count * r.ref_size;
    for (uint64_t i = 0; i < count; i++) {
        CFTypeRef key = build_index(r, read_be(refs + i * r.ref_size, r.ref_size), depth_left);
        CFTypeRef value = key && cf_as_string(key)
                              ? build_index(r, read_be(value_refs + i * r.ref_size, r.ref_size), depth_left)
                              : nullptr;
        if (!value || !cf_dictionary_add_unique(dictionary, static_cast<CFStringRef>(key), value)) {
            CFRelease(dictionary);
            return nullptr;
        }
        CFRetain(key);
        CFRetain(value);
    }
    return dictionary;
}

CFTypeRef build_container(bplist_reader &r, size_t offset, uint8_t marker, int depth_left) {
    uint64_t count;
    size_t payload;
    unsigned refs_per_entry = (marker >> 4) == 0xD ? 2 : 1;
    if (depth_left <= 0 || !read_count(r, offset, marker & 0x0F, &count, &payload) ||
        !claim_payload(r, offset, payload, count, refs_per_entry * r.ref_size))
        return nullptr;
    if (refs_per_entry == 2)
        return build_dictionary(r, r.bytes + payload, count, depth_left - 1);
    return build_array(r, r.bytes + payload, count, depth_left - 1);
}

// Builds the object at `offset`; a new reference, or none.
CFTypeRef build_at(bplist_reader &r, size_t offset, int depth_left) {
    uint8_t marker = r.bytes[offset];
    switch (marker >> 4) {
    case 0x0:
        if (marker != 0x08 && marker != 0x09)
            return nullptr;
        if (!claim(r, offset, 1))
            return nullptr;
        return marker == 0x09 ? kCFBooleanTrue : kCFBooleanFalse;
    case 0x1:
        return build_integer(r, offset, marker & 0x0F);
    case 0x2:
    case 0x3:
        if (marker != 0x22 && marker != 0x23 && marker != 0x33)
            return nullptr;
        return build_real(r, offset, marker);
    case 0x4:
    case 0x5:
    case 0x6:
        return build_bytes(r, offset, marker);
    case 0xA:
    case 0xD:
        return build_container(r, offset, marker, depth_left);
    default:
        // Null, UIDs and sets are not property-list values (see the list
        // at the top).
        return nullptr;
    }
}

// The object of index `index`, borrowed from the reader's table; built on
// first use. None for a bad index or offset, an object that contains
// itself, or any failure below it.
CFTypeRef build_index(bplist_reader &r, uint64_t index, int depth_left) {
    if (index >= r.object_count)
        return nullptr;
    if (r.state[index] != unvisited)
        return r.state[index] == built ? r.built_objects[index] : nullptr;
    uint64_t offset = read_be(r.offset_table + index * r.offset_size, r.offset_size);
    if (offset < header_size || offset >= r.objects_end)
        return nullptr;
    r.state[index] = in_progress;
    CFTypeRef value = build_at(r, static_cast<size_t>(offset), depth_left);
    if (!value)
        return nullptr;
    r.built_objects[index] = value;
    r.state[index] = built;
    return value;
}

} // namespace

CFPropertyListRef cf_bplist_read(const uint8_t *bytes, size_t length) {
    bplist_reader r = {};
    if (!bytes || !read_layout(r, bytes, length)) {
        errno = EINVAL;
        return nullptr;
    }
    CFTypeRef stack_built[stack_objects] = {};
    uint8_t stack_state[stack_objects] = {};
    bool on_stack = r.object_count <= stack_objects;
    r.built_objects = on_stack ? stack_built : static_cast<CFTypeRef *>(calloc(r.object_count, sizeof(CFTypeRef)));
    r.state = on_stack ? stack_state : static_cast<uint8_t *>(calloc(r.object_count, 1));
    bool allocated = r.built_objects && r.state;
    // Only an allocation that fails during this parse leaves ENOMEM behind;
    // every other failure is a document that is not valid.
    errno = allocated ? 0 : ENOMEM;
    CFTypeRef root = allocated ? build_index(r, r.top, cf_max_depth) : nullptr;
    if (root)
        CFRetain(root);
    else if (errno != ENOMEM)
        errno = EINVAL;
    if (allocated)
        for (uint64_t i = 0; i < r.object_count; i++)
            if (r.state[i] == built)
                CFRelease(r.built_objects[i]);
    if (!on_stack) {
        free(r.built_objects);
        free(r.state);
    }
    return root;
}
