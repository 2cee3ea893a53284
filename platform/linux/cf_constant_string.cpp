// The strings behind CFSTR: one immortal value per distinct text, made on
// first use and shared by every later use of the same text.
#include "platform/linux/cf_object.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

namespace {

// Open addressing over a power-of-two table, grown before it is half full.
// Built on first use: the tool starts without running any initialiser.
constinit cf_string **interned = nullptr;
constinit size_t interned_size = 0;
constinit size_t interned_count = 0;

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
    CFStringRef made = cf_string_create_utf8(reinterpret_cast<const uint8_t *>(text), length);
    if (!made)
        return nullptr;
    cf_string *string = const_cast<cf_string *>(cf_as_string(made));
    cf_object_make_immortal(string);
    interned[slot] = string;
    interned_count++;
    return string;
}
