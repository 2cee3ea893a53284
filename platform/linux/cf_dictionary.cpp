// Dictionary values: entries in insertion order, string keys only. Small
// dictionaries are scanned; larger ones keep a hash index over the entries
// so that lookups stay constant-time whatever the size.
#include "platform/linux/cf_object.h"

#include <errno.h>
#include <stdlib.h>

constinit const CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks = {0};
constinit const CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks = {0};

namespace {

// Up to this many entries a scan is faster than hashing the key.
constexpr CFIndex scan_limit = 8;
// Entry positions are stored in 32 bits in the index.
constexpr CFIndex entry_limit = INT32_MAX;

cf_dictionary *writable(CFDictionaryRef value) { return const_cast<cf_dictionary *>(cf_as_dictionary(value)); }

size_t index_size_for(CFIndex count) {
    size_t size = 32;
    while (size < 2 * static_cast<size_t>(count) + 2)
        size *= 2;
    return size;
}

void index_insert(uint32_t *index, size_t size, const cf_string *key, CFIndex position) {
    size_t slot = cf_string_hash(key) & (size - 1);
    while (index[slot])
        slot = (slot + 1) & (size - 1);
    index[slot] = static_cast<uint32_t>(position + 1);
}

// Replaces the index by one sized for `count` entries. On ENOMEM the old
// index, if any, stays valid and false is returned.
bool rebuild_index(cf_dictionary *dictionary, CFIndex count) {
    size_t size = index_size_for(count);
    uint32_t *index = static_cast<uint32_t *>(calloc(size, sizeof *index));
    if (!index) {
        errno = ENOMEM;
        return false;
    }
    for (CFIndex i = 0; i < dictionary->count; i++)
        index_insert(index, size, cf_as_string(dictionary->entries[i].key), i);
    free(dictionary->index);
    dictionary->index = index;
    dictionary->index_size = size;
    return true;
}

// Position of the entry under `key`, or -1.
CFIndex find_entry(const cf_dictionary *dictionary, const cf_string *key) {
    if (!dictionary->index) {
        for (CFIndex i = 0; i < dictionary->count; i++)
            if (cf_string_equal(cf_as_string(dictionary->entries[i].key), key))
                return i;
        return -1;
    }
    size_t mask = dictionary->index_size - 1;
    for (size_t slot = cf_string_hash(key) & mask; dictionary->index[slot]; slot = (slot + 1) & mask) {
        CFIndex position = dictionary->index[slot] - 1;
        if (cf_string_equal(cf_as_string(dictionary->entries[position].key), key))
            return position;
    }
    return -1;
}

// Takes the entry at `position` out of the index, before the entries after
// it move down one place: its slot is emptied by shifting later slots of
// the same probe run back (so no lookup stops early), and every position
// after it is renumbered. No allocation, so removal cannot fail.
void index_remove(cf_dictionary *dictionary, CFIndex position) {
    uint32_t *index = dictionary->index;
    size_t mask = dictionary->index_size - 1;
    uint32_t removed = static_cast<uint32_t>(position + 1);
    size_t hole = cf_string_hash(cf_as_string(dictionary->entries[position].key)) & mask;
    while (index[hole] != removed)
        hole = (hole + 1) & mask;
    for (size_t next = (hole + 1) & mask; index[next]; next = (next + 1) & mask) {
        size_t home = cf_string_hash(cf_as_string(dictionary->entries[index[next] - 1].key)) & mask;
        if (((next - home) & mask) >= ((next - hole) & mask)) {
            index[hole] = index[next];
            hole = next;
        }
    }
    index[hole] = 0;
    for (size_t slot = 0; slot <= mask; slot++)
        if (index[slot] > removed)
            index[slot]--;
}

// Makes room in the index for one more entry: builds it once the scan limit
// is passed and doubles it before it gets half full.
bool prepare_index_for_one_more(cf_dictionary *dictionary) {
    CFIndex count = dictionary->count + 1;
    if (count <= scan_limit)
        return true;
    if (dictionary->index && 2 * static_cast<size_t>(count) + 2 <= dictionary->index_size)
        return true;
    return rebuild_index(dictionary, count);
}

bool grow_entries(cf_dictionary *dictionary) {
    CFIndex capacity = dictionary->capacity ? dictionary->capacity * 2 : 4;
    if (capacity > entry_limit)
        capacity = entry_limit;
    if (capacity == dictionary->capacity) {
        errno = ENOMEM;
        return false;
    }
    void *entries = realloc(dictionary->entries, capacity * sizeof(cf_dictionary_entry));
    if (!entries) {
        errno = ENOMEM;
        return false;
    }
    dictionary->entries = static_cast<cf_dictionary_entry *>(entries);
    dictionary->capacity = capacity;
    return true;
}

// Appends an entry whose key is known to be absent, taking over both
// references. False when memory is short; nothing is taken over then.
bool append_entry(cf_dictionary *dictionary, CFStringRef key, CFTypeRef value) {
    if (dictionary->count == dictionary->capacity && !grow_entries(dictionary))
        return false;
    if (!prepare_index_for_one_more(dictionary))
        return false;
    CFIndex position = dictionary->count++;
    dictionary->entries[position] = cf_dictionary_entry{key, value};
    if (dictionary->index)
        index_insert(dictionary->index, dictionary->index_size, cf_as_string(key), position);
    return true;
}

} // namespace

cf_dictionary *cf_dictionary_allocate_fixed(CFIndex count) {
    if (count < 0 || count > entry_limit) {
        errno = ENOMEM;
        return nullptr;
    }
    size_t size = sizeof(cf_dictionary) + static_cast<size_t>(count) * sizeof(cf_dictionary_entry);
    cf_dictionary *dictionary = static_cast<cf_dictionary *>(cf_object_allocate(cf_kind_dictionary, size));
    if (!dictionary)
        return nullptr;
    dictionary->capacity = count;
    dictionary->entries = reinterpret_cast<cf_dictionary_entry *>(dictionary + 1);
    if (count > scan_limit && !rebuild_index(dictionary, count)) {
        CFRelease(dictionary);
        return nullptr;
    }
    return dictionary;
}

bool cf_dictionary_add_unique(cf_dictionary *dictionary, CFStringRef owned_key, CFTypeRef owned_value) {
    if (find_entry(dictionary, cf_as_string(owned_key)) >= 0) {
        errno = EINVAL;
        return false;
    }
    return append_entry(dictionary, owned_key, owned_value);
}

extern "C" {

// The capacity is a hint: the dictionary grows as needed.
CFMutableDictionaryRef CFDictionaryCreateMutable(CFAllocatorRef, CFIndex capacity, const CFDictionaryKeyCallBacks *,
                                                 const CFDictionaryValueCallBacks *) {
    if (capacity < 0) {
        errno = EINVAL;
        return nullptr;
    }
    cf_dictionary *dictionary =
        static_cast<cf_dictionary *>(cf_object_allocate(cf_kind_dictionary, sizeof(cf_dictionary)));
    if (!dictionary)
        return nullptr;
    dictionary->flags |= cf_flag_mutable;
    return dictionary;
}

// An immutable dictionary is returned as itself, retained: nothing can
// change it, so a copy would only cost memory.
CFDictionaryRef CFDictionaryCreateCopy(CFAllocatorRef, CFDictionaryRef value) {
    const cf_dictionary *source = cf_as_dictionary(value);
    if (!source) {
        errno = EINVAL;
        return nullptr;
    }
    if (!(source->flags & cf_flag_mutable))
        return static_cast<CFDictionaryRef>(CFRetain(source));
    cf_dictionary *copy = cf_dictionary_allocate_fixed(source->count);
    if (!copy)
        return nullptr;
    for (CFIndex i = 0; i < source->count; i++) {
        const cf_dictionary_entry &entry = source->entries[i];
        append_entry(copy, static_cast<CFStringRef>(CFRetain(entry.key)), CFRetain(entry.value));
    }
    return copy;
}

// Keys that are not strings, none values and immutable dictionaries are
// refused silently; the call has no way to report.
void CFDictionarySetValue(CFMutableDictionaryRef value, const void *key, const void *item) {
    cf_dictionary *dictionary = writable(value);
    const cf_string *key_string = cf_as_string(key);
    if (!dictionary || !key_string || !item || !(dictionary->flags & cf_flag_mutable))
        return;
    CFIndex position = find_entry(dictionary, key_string);
    if (position >= 0) {
        CFTypeRef old = dictionary->entries[position].value;
        dictionary->entries[position].value = CFRetain(item);
        CFRelease(old);
        return;
    }
    CFRetain(key_string);
    CFRetain(item);
    if (!append_entry(dictionary, key_string, item)) {
        CFRelease(key_string);
        CFRelease(item);
    }
}

void CFDictionaryRemoveValue(CFMutableDictionaryRef value, const void *key) {
    cf_dictionary *dictionary = writable(value);
    const cf_string *key_string = cf_as_string(key);
    if (!dictionary || !key_string || !(dictionary->flags & cf_flag_mutable))
        return;
    CFIndex position = find_entry(dictionary, key_string);
    if (position < 0)
        return;
    cf_dictionary_entry removed = dictionary->entries[position];
    if (dictionary->index)
        index_remove(dictionary, position);
    for (CFIndex i = position + 1; i < dictionary->count; i++)
        dictionary->entries[i - 1] = dictionary->entries[i];
    dictionary->count--;
    CFRelease(removed.key);
    CFRelease(removed.value);
}

const void *CFDictionaryGetValue(CFDictionaryRef value, const void *key) {
    const cf_dictionary *dictionary = cf_as_dictionary(value);
    const cf_string *key_string = cf_as_string(key);
    if (!dictionary || !key_string)
        return nullptr;
    CFIndex position = find_entry(dictionary, key_string);
    return position >= 0 ? dictionary->entries[position].value : nullptr;
}

CFIndex CFDictionaryGetCount(CFDictionaryRef value) {
    const cf_dictionary *dictionary = cf_as_dictionary(value);
    return dictionary ? dictionary->count : 0;
}

void CFDictionaryGetKeysAndValues(CFDictionaryRef value, const void **keys, const void **values) {
    const cf_dictionary *dictionary = cf_as_dictionary(value);
    if (!dictionary)
        return;
    for (CFIndex i = 0; i < dictionary->count; i++) {
        if (keys)
            keys[i] = dictionary->entries[i].key;
        if (values)
            values[i] = dictionary->entries[i].value;
    }
}

} // extern "C"

