// Deep equality of property-list values.
//
// Parsed values share objects (a document may refer to one object many
// times), so two such values compared naively could take time exponential
// in their size. Pairs of containers already found equal are therefore
// remembered once a comparison gets large, and each pair is compared once.
// Should memory for that run out, the comparison goes on without
// remembering for a bounded amount of work and then reports unequal: a
// wrong "unequal" only makes the tool hold back, a hang helps nobody.
#include "platform/linux/cf_object.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

namespace {

constexpr double two_to_63 = 9223372036854775808.0;
// Container pairs compared before equal pairs start being remembered; the
// small dictionaries of everyday use never allocate.
constexpr size_t comparisons_before_memo = 64;
// Container pairs compared after the memo could not grow, before giving up.
constexpr size_t comparisons_without_memo = size_t(1) << 20;

struct known_pair {
    CFTypeRef a, b;
};

struct equal_memo {
    size_t comparisons;
    known_pair *pairs;      // open addressing, at most half full
    size_t count;
    size_t size;
    bool unavailable;       // memory ran short: the table stays as it is
    size_t unremembered;    // pairs compared since then
};

size_t pair_hash(CFTypeRef a, CFTypeRef b) {
    uint64_t bits = reinterpret_cast<uintptr_t>(a) * 0x9e3779b97f4a7c15ull ^ reinterpret_cast<uintptr_t>(b);
    bits ^= bits >> 31;
    bits *= 0xbf58476d1ce4e5b9ull;
    return static_cast<size_t>(bits ^ bits >> 29);
}

known_pair *find_pair(known_pair *table, size_t size, CFTypeRef a, CFTypeRef b) {
    size_t slot = pair_hash(a, b) & (size - 1);
    while (table[slot].a && !(table[slot].a == a && table[slot].b == b))
        slot = (slot + 1) & (size - 1);
    return &table[slot];
}

bool memo_knows(const equal_memo &memo, CFTypeRef a, CFTypeRef b) {
    return memo.pairs && find_pair(memo.pairs, memo.size, a, b)->a;
}

void memo_remember(equal_memo &memo, CFTypeRef a, CFTypeRef b) {
    if (memo.unavailable || memo.comparisons < comparisons_before_memo)
        return;
    if ((memo.count + 1) * 2 > memo.size) {
        size_t size = memo.size ? memo.size * 2 : 256;
        known_pair *table = static_cast<known_pair *>(calloc(size, sizeof(known_pair)));
        if (!table) {
            memo.unavailable = true;
            return;
        }
        for (size_t i = 0; i < memo.size; i++)
            if (memo.pairs[i].a)
                *find_pair(table, size, memo.pairs[i].a, memo.pairs[i].b) = memo.pairs[i];
        free(memo.pairs);
        memo.pairs = table;
        memo.size = size;
    }
    *find_pair(memo.pairs, memo.size, a, b) = known_pair{a, b};
    memo.count++;
}

// Exact comparison of an integer with a real: equal only when the real is
// integral, within the 64-bit range and of the same value. The integer 0
// is not -0.0, as with CoreFoundation.
bool integer_equals_real(int64_t integer, double real) {
    if (isnan(real) || real < -two_to_63 || real >= two_to_63 || signbit(real) != (integer < 0))
        return false;
    int64_t whole = static_cast<int64_t>(real);
    return static_cast<double>(whole) == real && whole == integer;
}

// Reals compare as CoreFoundation's numbers do: by value and by sign, so
// that 0.0 and -0.0 differ (an original holding one is not matched by a
// store holding the other), and NaN equals NaN, so that a value stays equal
// to itself after a write and a read.
bool reals_equal(double a, double b) {
    if (isnan(a) || isnan(b))
        return isnan(a) && isnan(b);
    return a == b && signbit(a) == signbit(b);
}

bool numbers_equal(const cf_number *a, const cf_number *b) {
    if (!a->is_float && !b->is_float)
        return a->integer == b->integer;
    if (a->is_float && b->is_float)
        return reals_equal(a->real, b->real);
    return a->is_float ? integer_equals_real(b->integer, a->real) : integer_equals_real(a->integer, b->real);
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
        // Plain comparison of the times, as CoreFoundation's dates: a date
        // holding NaN equals no other date, not even one holding the same NaN.
        return static_cast<const cf_date *>(a)->at == static_cast<const cf_date *>(b)->at;
    default:
        // Booleans and other substitutes' values are equal only to themselves.
        return false;
    }
}

bool values_equal(CFTypeRef a, CFTypeRef b, int depth_left, equal_memo &memo);

bool arrays_equal(const cf_array *a, const cf_array *b, int depth_left, equal_memo &memo) {
    if (a->count != b->count)
        return false;
    for (CFIndex i = 0; i < a->count; i++)
        if (!values_equal(a->items[i], b->items[i], depth_left, memo))
            return false;
    return true;
}

bool dictionaries_equal(const cf_dictionary *a, const cf_dictionary *b, int depth_left, equal_memo &memo) {
    if (a->count != b->count)
        return false;
    for (CFIndex i = 0; i < a->count; i++) {
        const void *other = CFDictionaryGetValue(b, a->entries[i].key);
        if (!other || !values_equal(a->entries[i].value, other, depth_left, memo))
            return false;
    }
    return true;
}

bool containers_equal(CFTypeRef a, CFTypeRef b, int depth_left, equal_memo &memo) {
    if (depth_left <= 0)
        return false;
    if (memo_knows(memo, a, b))
        return true;
    if (memo.unavailable && ++memo.unremembered > comparisons_without_memo)
        return false;
    memo.comparisons++;
    bool equal = cf_is_kind(a, cf_kind_array)
                     ? arrays_equal(cf_as_array(a), cf_as_array(b), depth_left - 1, memo)
                     : dictionaries_equal(cf_as_dictionary(a), cf_as_dictionary(b), depth_left - 1, memo);
    if (equal)
        memo_remember(memo, a, b);
    return equal;
}

bool values_equal(CFTypeRef a, CFTypeRef b, int depth_left, equal_memo &memo) {
    if (a == b)
        return true;
    const ovrik_cf_object *x = cf_object_of(a), *y = cf_object_of(b);
    if (!x || !y || x->kind != y->kind)
        return false;
    if (x->kind == cf_kind_array || x->kind == cf_kind_dictionary)
        return containers_equal(a, b, depth_left, memo);
    return leaves_equal(x, y);
}

} // namespace

// Nesting beyond cf_max_depth, which no parsed value reaches, compares as
// unequal instead of exhausting the stack (a value built to contain itself
// would otherwise never finish).
extern "C" Boolean CFEqual(CFTypeRef a, CFTypeRef b) {
    equal_memo memo = {};
    bool equal = values_equal(a, b, cf_max_depth, memo);
    free(memo.pairs);
    return equal;
}
