// Deep equality: the one notion of "same" behind every match decision.
#include <math.h>

#include <string>

#include "cf_test_values.h"

namespace {

// Checks CFEqual on pairs of values built by hand or parsed from short binary documents. A table
// covers the value rules, asking each pair in both orders and each left-hand value against itself.
// Separate tests then cover dictionaries of 5000 entries filled in opposite orders, nesting on
// either side of the depth limit including dictionaries that contain themselves, and a null
// operand. Values held in a pl are released by it, while dictionaries created directly must be
// released by the test.
class CfEqual : public cf_values_test {};

// Numbers parsed from the binary form, in the widths other writers choose.
pl parsed(const char *object_hex) { return from_bplist(bplist_of({object_hex})); }

TEST_F(CfEqual, ComparesByKindAndValue) {
    // Integers and reals must be compared exactly, not by converting one to the other. 2^53 + 1 is
    // 9007199254740993, which a double rounds to 9007199254740992, so a comparison in doubles
    // would wrongly call that pair equal. The int64 maximum likewise rounds up to 2^63, whereas
    // the minimum is exactly -2^63 and so does equal its real.
    struct {
        const char *name;
        pl a, b;
        // The sign of a zero counts between reals, and an integer zero equals only the positive
        // one. Real NaNs are equal whatever their bits, but two separate dates holding NaN are
        // not.
        bool equal;
    } cases[] = {
        {"string vs number", str("1"), i32(1), false},
        {"number vs boolean", i32(1), boolean(true), false},
        {"true vs false", boolean(true), boolean(false), false},
        {"data vs string of same bytes", bytes_value("ab"), str("ab"), false},
        {"date vs real", date(5), real(5), false},
        {"strings by characters", str("caf\xc3\xa9"), parsed("64 0063 0061 0066 00e9"), true},
        {"precomposed vs decomposed", str("caf\xc3\xa9"), str("cafe\xcc\x81"), false},
        {"case matters", str("DNS"), str("dns"), false},
        {"int32 vs int64", i32(5000), i64(5000), true},
        {"int32 vs parsed 2 bytes", i32(5000), parsed("11 1388"), true},
        {"int32 vs parsed 8 bytes", i32(5000), parsed("13 0000000000001388"), true},
        {"int32 vs parsed 16 bytes", i32(5000), parsed("14 0000000000000000 0000000000001388"), true},
        {"int vs integral real", i32(5000), real(5000.0), true},
        {"int vs parsed 4-byte real", i32(5000), parsed("22 459c4000"), true},
        {"int vs fractional real", i32(5000), real(5000.5), false},
        {"2^53+1 vs 2^53 as real", i64((int64_t(1) << 53) + 1), real(9007199254740992.0), false},
        {"int64 max vs 2^63 as real", i64(INT64_MAX), real(9223372036854775808.0), false},
        {"int64 min vs -2^63 as real", i64(INT64_MIN), real(-9223372036854775808.0), true},
        {"5000 vs 5001", i32(5000), i32(5001), false},
        {"zero vs negative zero", real(0.0), real(-0.0), false},
        {"negative zero vs negative zero", real(-0.0), parsed("23 8000000000000000"), true},
        {"4-byte zero vs 8-byte negative zero", parsed("22 00000000"), real(-0.0), false},
        {"4-byte negative zero vs 8-byte negative zero", parsed("22 80000000"), real(-0.0), true},
        {"integer zero vs negative zero", i32(0), real(-0.0), false},
        {"integer zero vs zero", i64(0), real(0.0), true},
        {"NaN equals NaN", real(NAN), real(NAN), true},
        {"NaN equals a NaN of other bits", real(NAN), parsed("23 fff8000000000001"), true},
        {"NaN vs int", real(NAN), i32(0), false},
        {"data by bytes", bytes_value(std::string("a\0b", 3)), bytes_value(std::string("a\0b", 3)), true},
        {"data differs", bytes_value("ab"), bytes_value("ac"), false},
        {"empty data", bytes_value(""), bytes_value(""), true},
        {"dates by time", date(1.5), date(1.5), true},
        {"NaN dates", date(NAN), date(NAN), false},
        // Not measured on the platform: dates compare their times with a
        // plain ==, so unlike reals the sign of a zero does not count.
        {"zero date vs negative zero date", date(0.0), date(-0.0), true},
        {"dates differ", date(1.5), date(1.25), false},
        {"arrays in order", arr({i32(1), str("x")}), arr({i64(1), str("x")}), true},
        {"array order matters", arr({i32(1), i32(2)}), arr({i32(2), i32(1)}), false},
        {"array length", arr({i32(1)}), arr({i32(1), i32(1)}), false},
        {"dictionaries whatever the order",
         dict({{"ServerAddresses", arr({str("1.1.1.1")})}, {"SearchOrder", i32(5000)}}),
         dict({{"SearchOrder", i64(5000)}, {"ServerAddresses", arr({str("1.1.1.1")})}}), true},
        {"dictionary count", dict({{"a", i32(1)}}), dict({{"a", i32(1)}, {"b", i32(1)}}), false},
        {"dictionary value differs", dict({{"a", i32(1)}}), dict({{"a", i32(2)}}), false},
        {"dictionary key differs", dict({{"a", i32(1)}}), dict({{"b", i32(1)}}), false},
        {"mutable vs parsed dictionary", dict({{"a", arr({})}, {"b", boolean(false)}}),
         from_bplist(bplist_of({"d2 01 02 03 04", "51 61", "51 62", "a0", "08"})), true},
        {"difference deep inside", arr({dict({{"k", arr({arr({str("x")})})}})}),
         arr({dict({{"k", arr({arr({str("y")})})}})}), false},
        {"empty array vs empty dictionary", arr({}), dict({}), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A document that failed to parse would give none, and none is unequal to any value, so a
        // case expecting false would pass without comparing anything.
        ASSERT_TRUE(c.a);
        ASSERT_TRUE(c.b);
        EXPECT_EQ(bool(CFEqual(c.a.get(), c.b.get())), c.equal);
        EXPECT_EQ(bool(CFEqual(c.b.get(), c.a.get())), c.equal) << "not symmetric";
        // This holds even for the NaN date, whose time is not equal to itself, so identity has to
        // be settled before contents are looked at.
        EXPECT_TRUE(CFEqual(c.a.get(), c.a.get())) << "a value is always equal to itself";
    }
}

TEST_F(CfEqual, LargeDictionariesCompareWhateverTheOrder) {
    CFMutableDictionaryRef forward = CFDictionaryCreateMutable(kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks,
                                                               &kCFTypeDictionaryValueCallBacks);
    CFMutableDictionaryRef backward = CFDictionaryCreateMutable(kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks,
                                                                &kCFTypeDictionaryValueCallBacks);
    const int count = 5000;
    for (int i = 0; i < count; i++) {
        CFDictionarySetValue(forward, str(std::to_string(i).c_str()).get(), i32(i).get());
        // Backward gets "4999" first and "0" last, with 64-bit numbers where forward has 32-bit
        // ones. Position 0 therefore holds different keys in the two, and only a lookup by key can
        // match the entries.
        CFDictionarySetValue(backward, str(std::to_string(count - 1 - i).c_str()).get(), i64(count - 1 - i).get());
    }
    EXPECT_TRUE(CFEqual(forward, backward));
    // This replaces the value 17 under an existing key, so the counts and keys still agree and one
    // value in 5000 is the only difference.
    CFDictionarySetValue(backward, str("17").get(), i32(18).get());
    EXPECT_FALSE(CFEqual(forward, backward));
    CFRelease(forward);
    CFRelease(backward);
}

TEST_F(CfEqual, NestingBeyondTheLimitIsUnequalNotACrash) {
    // Each call builds a separate value, so identity cannot answer and the comparison has to
    // descend. 512 levels is the deepest nesting that still compares equal; at 513 the answer is
    // false although both sides have the same shape.
    EXPECT_TRUE(CFEqual(nested_arrays(512).get(), nested_arrays(512).get()));
    EXPECT_FALSE(CFEqual(nested_arrays(513).get(), nested_arrays(513).get()));
    EXPECT_FALSE(CFEqual(nested_arrays(100000).get(), nested_arrays(100000).get()));

    // Two distinct dictionaries that each contain themselves.
    pl key = str("self");
    CFMutableDictionaryRef a = CFDictionaryCreateMutable(kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks,
                                                         &kCFTypeDictionaryValueCallBacks);
    CFMutableDictionaryRef b = CFDictionaryCreateMutable(kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks,
                                                         &kCFTypeDictionaryValueCallBacks);
    // The dictionary retains itself here, which takes its count from 1 to 2.
    CFDictionarySetValue(a, key.get(), a);
    CFDictionarySetValue(b, key.get(), b);
    // Following "self" on both sides leads back to the same pair, so only the depth limit ends the
    // descent, and it ends in "unequal".
    EXPECT_FALSE(CFEqual(a, b));
    // Identity answers before any descent, so the cycle does not matter here.
    EXPECT_TRUE(CFEqual(a, a));
    // Removing the entry gives back the reference each dictionary holds on itself. Without this
    // the releases below would only bring the counts from 2 to 1, and both would stay alive.
    CFDictionaryRemoveValue(a, key.get());
    CFDictionaryRemoveValue(b, key.get());
    CFRelease(a);
    CFRelease(b);
}

TEST_F(CfEqual, NoneIsUnequalToAnyValue) {
    pl one = i32(1);
    // None is tried on each side in turn, since either operand could be the one that is read
    // first.
    EXPECT_FALSE(CFEqual(one.get(), nullptr));
    EXPECT_FALSE(CFEqual(nullptr, one.get()));
}

} // namespace
