// Deep equality of property-list values.
#include "platform/linux/cf_object.h"

#include <math.h>
#include <string.h>

namespace {

constexpr double two_to_63 = 9223372036854775808.0;

// Exact comparison of an integer with a real: equal only when the real is
// integral, within the 64-bit range and of the same value.
bool integer_equals_real(int64_t integer, double real) {
    if (isnan(real) || real < -two_to_63 || real >= two_to_63)
        return false;
    int64_t whole = static_cast<int64_t>(real);
    return static_cast<double>(whole) == real && whole == integer;
}

// Reals compare by value, except that NaN equals NaN: a value must stay
// equal to itself after a write and a read.
bool reals_equal(double a, double b) { return a == b || (isnan(a) && isnan(b)); }

bool numbers_equal(const cf_number *a, const cf_number *b) {
    if (!a->is_float && !b->is_float)
        return a->integer == b->integer;
    if (a->is_float && b->is_float)
        return reals_equal(a->real, b->real);
    return a->is_float ? integer_equals_real(b->integer, a->real) : integer_equals_real(a->integer, b->real);
}

bool arrays_equal(const cf_array *a, const cf_array *b, int depth_left) {
    if (a->count != b->count)
        return false;
    for (CFIndex i = 0; i < a->count; i++)
        if (!cf_equal_bounded(a->items[i], b->items[i], depth_left))
            return false;
    return true;
}

bool dictionaries_equal(const cf_dictionary *a, const cf_dictionary *b, int depth_left) {
    if (a->count != b->count)
        return false;
    for (CFIndex i = 0; i < a->count; i++) {
        const void *other = CFDictionaryGetValue(b, a->entries[i].key);
        if (!other || !cf_equal_bounded(a->entries[i].value, other, depth_left))
            return false;
    }
    return true;
}

bool leaves_equal(const ovrik_cf_object *a, const ovrik_cf_object *b) {
    switch (a->kind) {
    case cf_kind_string:
        return cf_string_equal(static_cast<const cf_string *>(a), static_cast<const cf_string *>(b));
    case cf_kind_number:
        return numbers_equal(static_cast<const cf_number *>(a), static_cast<const cf_number *>(b));
    case cf_kind_data: {
        const cf_data *x = static_cast<const cf_data *>(a), *y = static_cast<const cf_data *>(b);
        return x->length == y->length && (x->length == 0 || memcmp(cf_data_bytes(x), cf_data_bytes(y), x->length) == 0);
    }
    case cf_kind_date:
        return reals_equal(static_cast<const cf_date *>(a)->at, static_cast<const cf_date *>(b)->at);
    default:
        // Booleans and other substitutes' values are equal only to themselves.
        return false;
    }
}

} // namespace

bool cf_equal_bounded(CFTypeRef a, CFTypeRef b, int depth_left) {
    if (a == b)
        return true;
    const ovrik_cf_object *x = cf_object_of(a), *y = cf_object_of(b);
    if (!x || !y || x->kind != y->kind)
        return false;
    if (x->kind == cf_kind_array || x->kind == cf_kind_dictionary) {
        if (depth_left <= 0)
            return false;
        if (x->kind == cf_kind_array)
            return arrays_equal(cf_as_array(a), cf_as_array(b), depth_left - 1);
        return dictionaries_equal(cf_as_dictionary(a), cf_as_dictionary(b), depth_left - 1);
    }
    return leaves_equal(x, y);
}

// Nesting beyond cf_max_depth, which no parsed value reaches, compares as
// unequal instead of exhausting the stack (a value built to contain itself
// would otherwise never finish).
extern "C" Boolean CFEqual(CFTypeRef a, CFTypeRef b) { return cf_equal_bounded(a, b, cf_max_depth); }
