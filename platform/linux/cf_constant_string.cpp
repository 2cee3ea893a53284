// The strings behind CFSTR: one immortal value per distinct text, made on
// first use and shared by every later use of the same text.
#include "platform/linux/cf_object.h"
#include "platform/linux/cf_unicode.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

namespace {

// Open addressing over a power-of-two table, grown before it is half full.
// The first table and the first strings live in static storage: a run uses
// a dozen constants, and making each with malloc cost more than the run's
// use of them. Nothing is initialised before main.
constexpr size_t first_table_size = 64;
constinit cf_string *first_table[first_table_size] = {};
constinit cf_string **interned = first_table;
constinit size_t interned_size = first_table_size;
constinit size_t interned_count = 0;

// Immortal strings are never freed, so their storage can simply be handed
// out in order until it runs out; later texts go to the heap.
alignas(alignof(cf_string)) constinit unsigned char pool[4096] = {};
constinit size_t pool_used = 0;

// An immortal string of TEXT in the pool, or none when it does not fit or
// is not UTF-8.
cf_string *make_in_pool(const char *text, size_t length) {
    size_t utf16_length;
    bool ascii;
    size_t size = (sizeof(cf_string) + length + 1 + alignof(cf_string) - 1) & ~(alignof(cf_string) - 1);
    if (size > sizeof pool - pool_used ||
        !utf8_measure(reinterpret_cast<const uint8_t *>(text), length, &utf16_length, &ascii))
        return nullptr;
    cf_string *string = reinterpret_cast<cf_string *>(pool + pool_used);
    pool_used += size;
    string->kind = cf_kind_string;
    string->flags = cf_flag_immortal;
    string->retain_count = 1;
    string->length = length;
    string->utf16_length = static_cast<CFIndex>(utf16_length);
    memcpy(string + 1, text, length + 1);
    return string;
}

// The texts are the program's own literals, so a plain hash serves.
size_t text_hash(const char *text, size_t length) {
    uint64_t hash = 0xcbf29ce484222325ull;
    for (size_t i = 0; i < length; i++)
        hash = (hash ^ static_cast<uint8_t>(text[i])) * 0x100000001b3ull;
    return static_cast<size_t>(hash);
}

size_t find_slot(cf_string **table, size_t size, const char *text, size_t length) {
    size_t slot = text_hash(text, length) & (size - 1);
    while (table[slot]) {
        const cf_string *string = table[slot];
        if (string->length == length && memcmp(cf_string_bytes(string), text, length) == 0)
            break;
        slot = (slot + 1) & (size - 1);
    }
    return slot;
}

bool grow_table() {
    size_t new_size = interned_size ? interned_size * 2 : 64;
    cf_string **table = static_cast<cf_string **>(calloc(new_size, sizeof *table));
    if (!table)
        return false;
    for (size_t i = 0; i < interned_size; i++) {
        cf_string *string = interned[i];
        if (string)
            table[find_slot(table, new_size, cf_string_bytes(string), string->length)] = string;
    }
    if (interned != first_table)
        free(interned);
    interned = table;
    interned_size = new_size;
    return true;
}

} // namespace

extern "C" CFStringRef ovrik_cf_constant_string(const char *text) {
    if (!text)
        return nullptr;
    size_t length = strlen(text);
    if ((interned_count + 1) * 2 > interned_size && !grow_table()) {
        errno = ENOMEM;
        return nullptr;
    }
    size_t slot = find_slot(interned, interned_size, text, length);
    if (interned[slot])
        return interned[slot];
    cf_string *string = make_in_pool(text, length);
    if (!string) {
        CFStringRef made = cf_string_create_utf8(reinterpret_cast<const uint8_t *>(text), length);
        if (!made)
            return nullptr;
        string = const_cast<cf_string *>(cf_as_string(made));
        cf_object_make_immortal(string);
    }
    interned[slot] = string;
    interned_count++;
    return string;
}
