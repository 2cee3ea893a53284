// Inner layout of the property-list values built off Apple. Only the
// substitutes in platform/linux include this; the tool sees the opaque
// handles of corefoundation.h.
//
// Every value starts with an ovrik_cf_object header. Values are allocated
// with malloc, one block each where the size is known up front (strings,
// data, parsed containers), and freed when their retain count drops to zero.
// Nothing here throws: an allocation failure gives none.
#pragma once

#include "platform/linux/corefoundation.h"

#include <stddef.h>
#include <stdint.h>

// The kind doubles as the CFTypeID of the built-in kinds. Mutable and
// immutable containers share a kind; a flag tells them apart.
enum cf_kind : uint8_t {
    cf_kind_dictionary = 1,
    cf_kind_array = 2,
    cf_kind_string = 3,
    cf_kind_number = 4,
    cf_kind_boolean = 5,
    cf_kind_data = 6,
    cf_kind_date = 7,
    cf_kind_custom = 8,
};

enum : uint8_t {
    // Never freed; CFRetain and CFRelease do nothing, and the live-value
    // count does not include it.
    cf_flag_immortal = 1u << 0,
    // A container made by a CreateMutable call; only these accept changes.
    cf_flag_mutable = 1u << 1,
    // A string whose hash field is filled.
    cf_flag_hashed = 1u << 2,
};

// Deeper nesting than this is refused by the parser and the serialisers and
// ends equality with "unequal", so that no value can exhaust the stack.
enum { cf_max_depth = 512 };

struct ovrik_cf_object {
    uint8_t kind;
    uint8_t flags;
    uint16_t unused;
    // Scratch space of a walk over a whole value (the binary writer numbers
    // objects in it); zero outside such a walk. Values are meant for one
    // thread at a time, so one walk at a time.
    uint32_t mark;
    union {
        CFIndex retain_count;
        // Reused while the value is being freed, to queue dead values
        // without recursion or allocation.
        ovrik_cf_object *next_dead;
    };
};

struct cf_string : ovrik_cf_object {
    size_t length;          // UTF-8 bytes, without the terminating zero
    CFIndex utf16_length;   // what CFStringGetLength reports
    uint64_t hash;          // valid when cf_flag_hashed is set
    // Followed by `length` bytes of valid UTF-8 and a zero byte.
};

struct cf_number : ovrik_cf_object {
    CFNumberType type;      // as given to CFNumberCreate, or chosen by the parser
    bool is_float;
    int64_t integer;        // when !is_float
    double real;            // when is_float
};

struct cf_boolean : ovrik_cf_object {
    bool value;
};

struct cf_data : ovrik_cf_object {
    size_t length;
    // Followed by `length` bytes.
};

struct cf_date : ovrik_cf_object {
    CFAbsoluteTime at;
};

struct cf_array : ovrik_cf_object {
    CFIndex count;
    CFIndex capacity;
    CFTypeRef *items;       // owned references; inline after the record when immutable
};

struct cf_dictionary_entry {
    CFStringRef key;        // owned reference
    CFTypeRef value;        // owned reference
};

struct cf_dictionary : ovrik_cf_object {
    CFIndex count;
    CFIndex capacity;
    cf_dictionary_entry *entries;   // insertion order; inline when immutable
    // Hash index over entries, built once a dictionary outgrows a linear
    // scan: slot holds entry position + 1, 0 is empty. Power-of-two size.
    uint32_t *index;
    size_t index_size;
};

// Values of other substitutes (the dynamic store session) that must work
// with CFRetain, CFRelease, CFGetTypeID and the live-value count. Such a
// value starts with a cf_custom_object as its first member.
struct cf_custom_class {
    CFTypeID type_id;       // distinct from every cf_kind; 64 and up
    // Frees the value's own resources and its memory. Called once, when the
    // last reference goes; may release other values.
    void (*finalize)(struct cf_custom_object *object);
};

struct cf_custom_object : ovrik_cf_object {
    const cf_custom_class *cls;
};

// Makes `object` (memory the caller allocated) a live value with one
// reference, counted in ovrik_cf_live_values until its finalizer runs.
void cf_custom_object_init(cf_custom_object *object, const cf_custom_class *cls);

// Allocates a value of `size` bytes with one reference and counts it as
// live. Its record is zeroed; the payload after the record, which the
// value's maker fills, is not. None when memory is short (errno ENOMEM).
ovrik_cf_object *cf_object_allocate(cf_kind kind, size_t size);

// Turns a value nobody else holds yet into one that lives as long as the
// process (the constant strings) and takes it off the live-value count.
void cf_object_make_immortal(ovrik_cf_object *object);

inline const ovrik_cf_object *cf_object_of(CFTypeRef value) {
    return static_cast<const ovrik_cf_object *>(value);
}
inline bool cf_is_kind(CFTypeRef value, cf_kind kind) {
    return value && cf_object_of(value)->kind == kind;
}

// The checked views: none when the value is none or of another kind.
inline const cf_string *cf_as_string(CFTypeRef value) {
    return cf_is_kind(value, cf_kind_string) ? static_cast<const cf_string *>(cf_object_of(value)) : nullptr;
}
inline const cf_number *cf_as_number(CFTypeRef value) {
    return cf_is_kind(value, cf_kind_number) ? static_cast<const cf_number *>(cf_object_of(value)) : nullptr;
}
inline const cf_data *cf_as_data(CFTypeRef value) {
    return cf_is_kind(value, cf_kind_data) ? static_cast<const cf_data *>(cf_object_of(value)) : nullptr;
}
inline const cf_date *cf_as_date(CFTypeRef value) {
    return cf_is_kind(value, cf_kind_date) ? static_cast<const cf_date *>(cf_object_of(value)) : nullptr;
}
inline const cf_array *cf_as_array(CFTypeRef value) {
    return cf_is_kind(value, cf_kind_array) ? static_cast<const cf_array *>(cf_object_of(value)) : nullptr;
}
inline const cf_dictionary *cf_as_dictionary(CFTypeRef value) {
    return cf_is_kind(value, cf_kind_dictionary) ? static_cast<const cf_dictionary *>(cf_object_of(value))
                                                 : nullptr;
}

inline const char *cf_string_bytes(const cf_string *string) {
    return reinterpret_cast<const char *>(string + 1);
}
inline const uint8_t *cf_data_bytes(const cf_data *data) {
    return reinterpret_cast<const uint8_t *>(data + 1);
}

// Strings. Each returns a new reference or none (errno EILSEQ for bytes that
// are not valid UTF-8 or UTF-16, ENOMEM when memory is short).
CFStringRef cf_string_create_utf8(const uint8_t *bytes, size_t length);
CFStringRef cf_string_create_utf16be(const uint8_t *units, size_t unit_count);
// The string's keyed hash, computed once and kept.
uint64_t cf_string_hash(const cf_string *string);
bool cf_string_equal(const cf_string *a, const cf_string *b);

CFNumberRef cf_number_create_integer(int64_t value, CFNumberType type);
CFNumberRef cf_number_create_real(double value, CFNumberType type);

// An immutable array or dictionary with room for exactly `count` entries,
// empty. The parser fills it with cf_array_push / cf_dictionary_add_unique,
// which take over the caller's references. None when memory is short.
cf_array *cf_array_allocate_fixed(CFIndex count);
void cf_array_push(cf_array *array, CFTypeRef owned_value);
cf_dictionary *cf_dictionary_allocate_fixed(CFIndex count);
// False (nothing taken over, errno EINVAL) when the key is already present,
// or (errno ENOMEM) when the hash index could not be built.
bool cf_dictionary_add_unique(cf_dictionary *dictionary, CFStringRef owned_key, CFTypeRef owned_value);

// The serialisers: a new data value, or none with errno EINVAL (something
// other than the seven kinds inside), ELOOP (a value that contains itself,
// or nesting deeper than cf_max_depth) or ENOMEM. The XML form may also
// give EILSEQ (a character XML 1.0 forbids), ERANGE (a date outside years
// 1 to 9999) or EFBIG (text past its size bound).
CFDataRef cf_bplist_write(CFPropertyListRef value);
CFDataRef cf_xml_plist_write(CFPropertyListRef value);
// Parses a whole "bplist00" document; `bytes` stays the caller's and need
// only live during the call. A new, immutable value, or none with errno
// EINVAL (not a valid document) or ENOMEM.
CFPropertyListRef cf_bplist_read(const uint8_t *bytes, size_t length);
