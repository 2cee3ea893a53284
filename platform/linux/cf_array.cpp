// Array values. Mutable arrays keep their items in a separate growable
// block; the parser's fixed-size arrays keep them inline, in one block.
#include "platform/linux/cf_object.h"

#include <errno.h>
#include <stdlib.h>

constinit const CFArrayCallBacks kCFTypeArrayCallBacks = {0};

namespace {

bool grow_items(cf_array *array) {
    CFIndex capacity = array->capacity ? array->capacity * 2 : 4;
    if (capacity > PTRDIFF_MAX / static_cast<CFIndex>(sizeof(CFTypeRef))) {
        errno = ENOMEM;
        return false;
    }
    CFTypeRef *items = static_cast<CFTypeRef *>(realloc(array->items, capacity * sizeof(CFTypeRef)));
    if (!items) {
        errno = ENOMEM;
        return false;
    }
    array->items = items;
    array->capacity = capacity;
    return true;
}

} // namespace

cf_array *cf_array_allocate_fixed(CFIndex count) {
    if (count < 0 || static_cast<size_t>(count) > (SIZE_MAX - sizeof(cf_array)) / sizeof(CFTypeRef)) {
        errno = ENOMEM;
        return nullptr;
    }
    size_t size = sizeof(cf_array) + static_cast<size_t>(count) * sizeof(CFTypeRef);
    cf_array *array = static_cast<cf_array *>(cf_object_allocate(cf_kind_array, size));
    if (!array)
        return nullptr;
    array->capacity = count;
    array->items = reinterpret_cast<CFTypeRef *>(array + 1);
    return array;
}

void cf_array_push(cf_array *array, CFTypeRef owned_value) { array->items[array->count++] = owned_value; }

extern "C" {

// The capacity is a hint: the array grows as needed.
CFMutableArrayRef CFArrayCreateMutable(CFAllocatorRef, CFIndex capacity, const CFArrayCallBacks *) {
    if (capacity < 0) {
        errno = EINVAL;
        return nullptr;
    }
    cf_array *array = static_cast<cf_array *>(cf_object_allocate(cf_kind_array, sizeof(cf_array)));
    if (!array)
        return nullptr;
    array->flags |= cf_flag_mutable;
    if (capacity > 0 && capacity <= 4096) {
        array->items = static_cast<CFTypeRef *>(malloc(capacity * sizeof(CFTypeRef)));
        array->capacity = array->items ? capacity : 0;
    }
    return array;
}

// Immutable arrays (parsed ones may be shared) and none are refused
// silently, like a failed growth: the call has no way to report.
void CFArrayAppendValue(CFMutableArrayRef value, const void *item) {
    cf_array *array = const_cast<cf_array *>(cf_as_array(value));
    if (!array || !item || !(array->flags & cf_flag_mutable))
        return;
    if (array->count == array->capacity && !grow_items(array))
        return;
    array->items[array->count++] = CFRetain(item);
}

CFIndex CFArrayGetCount(CFArrayRef value) {
    const cf_array *array = cf_as_array(value);
    return array ? array->count : 0;
}

const void *CFArrayGetValueAtIndex(CFArrayRef value, CFIndex index) {
    const cf_array *array = cf_as_array(value);
    if (!array || index < 0 || index >= array->count)
        return nullptr;
    return array->items[index];
}

} // extern "C"
