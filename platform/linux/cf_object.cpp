// Reference counting, kinds and the live-value count.
#include "platform/linux/cf_object.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

namespace {

constinit CFIndex live_values = 0;

ovrik_cf_object *mutable_object(CFTypeRef value) {
    return const_cast<ovrik_cf_object *>(cf_object_of(value));
}

// Drops one reference held by a value being freed; a value that loses its
// last one joins the queue instead of being freed recursively, so that
// freeing a deeply nested value uses no stack.
void drop_into_queue(CFTypeRef value, ovrik_cf_object **dead) {
    ovrik_cf_object *object = mutable_object(value);
    if (!object || (object->flags & cf_flag_immortal))
        return;
    if (--object->retain_count > 0)
        return;
    object->next_dead = *dead;
    *dead = object;
}

// Frees one value whose count reached zero, queueing what it held.
void destroy(ovrik_cf_object *object, ovrik_cf_object **dead) {
    live_values--;
    switch (object->kind) {
    case cf_kind_array: {
        cf_array *array = static_cast<cf_array *>(object);
        for (CFIndex i = 0; i < array->count; i++)
            drop_into_queue(array->items[i], dead);
        if (array->flags & cf_flag_mutable)
            free(array->items);
        break;
    }
    case cf_kind_dictionary: {
        cf_dictionary *dictionary = static_cast<cf_dictionary *>(object);
        for (CFIndex i = 0; i < dictionary->count; i++) {
            drop_into_queue(dictionary->entries[i].key, dead);
            drop_into_queue(dictionary->entries[i].value, dead);
        }
        if (dictionary->flags & cf_flag_mutable)
            free(dictionary->entries);
        free(dictionary->index);
        break;
    }
    case cf_kind_custom: {
        cf_custom_object *custom = static_cast<cf_custom_object *>(object);
        custom->cls->finalize(custom);
        return;
    }
    default:
        break;
    }
    free(object);
}

} // namespace

namespace {

// The record of a value of KIND; what follows it in the value's block is a
// payload that the value's maker fills.
size_t record_size(cf_kind kind) {
    switch (kind) {
    case cf_kind_dictionary: return sizeof(cf_dictionary);
    case cf_kind_array: return sizeof(cf_array);
    case cf_kind_string: return sizeof(cf_string);
    case cf_kind_number: return sizeof(cf_number);
    case cf_kind_boolean: return sizeof(cf_boolean);
    case cf_kind_data: return sizeof(cf_data);
    case cf_kind_date: return sizeof(cf_date);
    case cf_kind_custom: return sizeof(cf_custom_object);
    }
    return sizeof(ovrik_cf_object);
}

} // namespace

ovrik_cf_object *cf_object_allocate(cf_kind kind, size_t size) {
    // malloc and a zeroed record rather than calloc: glibc's calloc skips
    // the per-thread cache, so each of the many small values of a run took
    // the allocator's slow path, and calloc cleared payloads that are
    // overwritten at once.
    ovrik_cf_object *object = static_cast<ovrik_cf_object *>(malloc(size));
    if (!object) {
        errno = ENOMEM;
        return nullptr;
    }
    memset(object, 0, record_size(kind));
    object->kind = kind;
    object->flags = 0;
    object->retain_count = 1;
    live_values++;
    return object;
}

void cf_custom_object_init(cf_custom_object *object, const cf_custom_class *cls) {
    object->kind = cf_kind_custom;
    object->flags = 0;
    object->mark = 0;
    object->retain_count = 1;
    object->cls = cls;
    live_values++;
}

void cf_object_make_immortal(ovrik_cf_object *object) {
    object->flags |= cf_flag_immortal;
    live_values--;
}

extern "C" {

CFTypeRef CFRetain(CFTypeRef value) {
    ovrik_cf_object *object = mutable_object(value);
    if (object && !(object->flags & cf_flag_immortal))
        object->retain_count++;
    return value;
}

// None is ignored rather than trusted: the documented call crashes on it.
void CFRelease(CFTypeRef value) {
    ovrik_cf_object *dead = nullptr;
    drop_into_queue(value, &dead);
    while (dead) {
        ovrik_cf_object *object = dead;
        dead = object->next_dead;
        destroy(object, &dead);
    }
}

CFIndex CFGetRetainCount(CFTypeRef value) {
    const ovrik_cf_object *object = cf_object_of(value);
    if (!object)
        return 0;
    return (object->flags & cf_flag_immortal) ? LONG_MAX : object->retain_count;
}

CFTypeID CFGetTypeID(CFTypeRef value) {
    const ovrik_cf_object *object = cf_object_of(value);
    if (!object)
        return 0;
    if (object->kind == cf_kind_custom)
        return static_cast<const cf_custom_object *>(object)->cls->type_id;
    return object->kind;
}

CFTypeID CFDictionaryGetTypeID(void) { return cf_kind_dictionary; }
CFTypeID CFArrayGetTypeID(void) { return cf_kind_array; }
CFTypeID CFStringGetTypeID(void) { return cf_kind_string; }
CFTypeID CFNumberGetTypeID(void) { return cf_kind_number; }
CFTypeID CFBooleanGetTypeID(void) { return cf_kind_boolean; }
CFTypeID CFDataGetTypeID(void) { return cf_kind_data; }
CFTypeID CFDateGetTypeID(void) { return cf_kind_date; }

CFIndex ovrik_cf_live_values(void) { return live_values; }

} // extern "C"
