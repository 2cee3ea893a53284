// Number values: a signed 64-bit integer or a double, with the type they
// were made as. Conversions on the way out succeed only without loss.
#include "platform/linux/cf_object.h"

#include <errno.h>
#include <float.h>
#include <limits.h>
#include <limits>
#include <math.h>
#include <string.h>

namespace {

// Exact as a double, unlike INT64_MAX, which rounds up to it; range checks therefore use a strict
// upper bound.
constexpr double two_to_63 = 9223372036854775808.0;

// The caller passes zero for whichever of integer and real is_float rules out. The type is
// recorded as given and not checked against the value.
CFNumberRef allocate_number(CFNumberType type, bool is_float, int64_t integer, double real) {
    cf_number *number = static_cast<cf_number *>(cf_object_allocate(cf_kind_number, sizeof(cf_number)));
    if (!number)
        return nullptr;
    number->type = type;
    number->is_float = is_float;
    number->integer = integer;
    number->real = real;
    return number;
}

// Reads exactly sizeof(T) bytes, and through memcpy, so the caller's pointer needs no particular
// alignment.
template <typename T>
T read_as(const void *value) {
    T result;
    memcpy(&result, value, sizeof result);
    return result;
}

template <typename T>
void write_as(void *out, T value) {
    memcpy(out, &value, sizeof value);
}

// Stores `value` into an integer of type T, saturating; true when it fits.
template <typename T>
bool store_integer(int64_t value, void *out) {
    // The limits are widened to 64 bits so that clamping happens before narrowing: 300 into an
    // int8_t stores 127 and returns false.
    int64_t low = static_cast<int64_t>(std::numeric_limits<T>::min());
    int64_t high = static_cast<int64_t>(std::numeric_limits<T>::max());
    write_as<T>(out, static_cast<T>(value < low ? low : value > high ? high : value));
    return value >= low && value <= high;
}

// A real as an integer: only an integral value in range converts. What is
// stored otherwise is the truncated value, saturated, or 0 for NaN.
template <typename T>
bool store_real_as_integer(double value, void *out) {
    // NaN has to be caught first: it fails both range comparisons below and would reach the cast,
    // which is undefined for it.
    if (isnan(value)) {
        write_as<T>(out, T(0));
        return false;
    }
    // Casting a double outside the 64-bit range is undefined, so such values go in as the nearest
    // 64-bit limit, which store_integer then narrows to T's own limit. Exactly -2^63 is in range
    // and passes on.
    if (value < -two_to_63 || value >= two_to_63) {
        store_integer<T>(value < 0 ? INT64_MIN : INT64_MAX, out);
        return false;
    }
    int64_t whole = static_cast<int64_t>(value);
    // The slot is written even when the answer is false. 3.7 stores 3 and fails because 3.0
    // differs from 3.7; 300.0 into an int8_t stores 127 and fails on range.
    bool fits = store_integer<T>(whole, out);
    return fits && static_cast<double>(whole) == value;
}

bool store_integer_as_real(int64_t value, bool single, void *out) {
    double as_double = static_cast<double>(value);
    // Exact means the value survives the trip back. INT64_MAX rounds up to 2^63, which cannot be
    // cast back, so the bound is tested first; 2^53 + 1 comes back as 2^53 and fails.
    bool exact = as_double < two_to_63 && static_cast<int64_t>(as_double) == value;
    if (!single) {
        write_as<double>(out, as_double);
        return exact;
    }
    // A float is judged by its own round trip, since it holds fewer digits than a double: 16777217
    // becomes 16777216 and returns false, though a double holds it exactly.
    float as_float = static_cast<float>(value);
    write_as<float>(out, as_float);
    double back = static_cast<double>(as_float);
    return back < two_to_63 && static_cast<int64_t>(back) == value;
}

bool store_real_as_float(double value, void *out) {
    // Finite values beyond FLT_MAX skip the cast, which could be undefined for them, and are
    // stored as infinity below. In range, 0.1 stores the nearest float but returns false. NaN
    // needs its own test for success because it never equals itself.
    if (isnan(value) || isinf(value) || fabs(value) <= FLT_MAX) {
        float as_float = static_cast<float>(value);
        write_as<float>(out, as_float);
        return isnan(value) || static_cast<double>(as_float) == value;
    }
    write_as<float>(out, value < 0 ? -INFINITY : INFINITY);
    return false;
}

// The stored form picks the conversion; the type recorded at creation plays no part.
template <typename T>
bool store_as_integer(const cf_number *number, void *out) {
    return number->is_float ? store_real_as_integer<T>(number->real, out) : store_integer<T>(number->integer, out);
}

} // namespace

CFNumberRef cf_number_create_integer(int64_t value, CFNumberType type) {
    return allocate_number(type, false, value, 0.0);
}

CFNumberRef cf_number_create_real(double value, CFNumberType type) { return allocate_number(type, true, 0, value); }

extern "C" {

CFNumberRef CFNumberCreate(CFAllocatorRef, CFNumberType type, const void *value) {
    if (!value) {
        errno = EINVAL;
        return nullptr;
    }
    // The type decides how many bytes are read from value. Smaller integers and floats widen
    // without loss, and the original type stays on record for CFNumberGetType.
    switch (type) {
    case kCFNumberSInt8Type: return cf_number_create_integer(read_as<int8_t>(value), type);
    case kCFNumberSInt16Type: return cf_number_create_integer(read_as<int16_t>(value), type);
    case kCFNumberSInt32Type: return cf_number_create_integer(read_as<int32_t>(value), type);
    case kCFNumberSInt64Type: return cf_number_create_integer(read_as<int64_t>(value), type);
    case kCFNumberIntType: return cf_number_create_integer(read_as<int>(value), type);
    case kCFNumberLongLongType: return cf_number_create_integer(read_as<long long>(value), type);
    case kCFNumberFloat32Type: return cf_number_create_real(read_as<float>(value), type);
    case kCFNumberFloat64Type:
    case kCFNumberDoubleType: return cf_number_create_real(read_as<double>(value), type);
    default: errno = EINVAL; return nullptr;
    }
}

// Reals convert to an integer type only when integral and in range (5000.0
// reads as the int 5000); integers convert to a real type only when exactly
// representable. On false the slot holds the nearest value, as documented.
Boolean CFNumberGetValue(CFNumberRef value, CFNumberType type, void *out) {
    const cf_number *number = cf_as_number(value);
    // Here, and for an unknown type below, the slot is left untouched, unlike a lossy conversion,
    // which still writes it.
    if (!number || !out)
        return false;
    switch (type) {
    case kCFNumberSInt8Type: return store_as_integer<int8_t>(number, out);
    case kCFNumberSInt16Type: return store_as_integer<int16_t>(number, out);
    case kCFNumberSInt32Type: return store_as_integer<int32_t>(number, out);
    case kCFNumberSInt64Type: return store_as_integer<int64_t>(number, out);
    case kCFNumberIntType: return store_as_integer<int>(number, out);
    case kCFNumberLongLongType: return store_as_integer<long long>(number, out);
    case kCFNumberFloat32Type:
        return number->is_float ? store_real_as_float(number->real, out)
                                : store_integer_as_real(number->integer, true, out);
    case kCFNumberFloat64Type:
    case kCFNumberDoubleType:
        if (!number->is_float)
            return store_integer_as_real(number->integer, false, out);
        // A real is already held as a double, so this cannot lose anything, even for NaN or
        // infinity.
        write_as<double>(out, number->real);
        return true;
    default: return false;
    }
}

// Gives 0 for none or for a value that is not a number.
CFNumberType CFNumberGetType(CFNumberRef value) {
    const cf_number *number = cf_as_number(value);
    return number ? number->type : 0;
}

// Answers from the stored form rather than from the recorded type.
Boolean CFNumberIsFloatType(CFNumberRef value) {
    const cf_number *number = cf_as_number(value);
    return number && number->is_float;
}

} // extern "C"
