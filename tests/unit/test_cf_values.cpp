// The property-list values off Apple: kinds, ownership, and what each
// accessor gives back.
#include <math.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cf_test_values.h"

namespace {

// Exercises the property-list values through their public functions: type ids, retain counts,
// container contents, string validation, number conversion and freeing. Tests build values with
// the shared helpers or parse small binary documents, then check what the accessors return and
// often how many references remain. The dictionary tests share new_dictionary, key_text and
// expect_entries, which number the keys so that presence, value and order can be worked out from
// an index. A pl gives up its reference by itself, but containers created directly have to be
// released, and pointers read out of a container are valid only while it holds them.
class CfValues : public cf_values_test {};

// The caller owns the result and must release it. Capacity 0 sets no upper bound, and the type
// callbacks make the dictionary retain its keys and values.
CFMutableDictionaryRef new_dictionary() {
    return CFDictionaryCreateMutable(kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks,
                                     &kCFTypeDictionaryValueCallBacks);
}

TEST_F(CfValues, KindsAndSharedTypeOfMutableAndParsedContainers) {
    // Object 0 is an array that refers to objects 1 and 2, an empty dictionary and an empty array,
    // so one document supplies both kinds of parsed container.
    pl parsed = from_bplist(bplist_of({"a2 01 02", "d0", "a0"}));
    ASSERT_TRUE(parsed);
    struct {
        // The array lends its element without giving the caller a reference, so the parsed
        // dictionary is retained before a pl adopts it. Otherwise the pl would release a reference
        // that belongs to the array.
        pl value;
        CFTypeID expected;
    } cases[] = {
        {dict({}), CFDictionaryGetTypeID()},
        {pl::adopt(CFRetain(CFArrayGetValueAtIndex(static_cast<CFArrayRef>(parsed.get()), 0))),
         CFDictionaryGetTypeID()},
        {arr({}), CFArrayGetTypeID()},
        {parsed, CFArrayGetTypeID()},
        {str("x"), CFStringGetTypeID()},
        {i32(1), CFNumberGetTypeID()},
        {real(1.5), CFNumberGetTypeID()},
        {boolean(true), CFBooleanGetTypeID()},
        {bytes_value("x"), CFDataGetTypeID()},
        {date(0), CFDateGetTypeID()},
    };
    std::vector<CFTypeID> seen;
    for (const auto &c : cases) {
        ASSERT_TRUE(c.value);
        EXPECT_EQ(CFGetTypeID(c.value.get()), c.expected);
        seen.push_back(c.expected);
    }
    // std::unique drops only neighbouring duplicates, hence the sort. The ten cases cover seven
    // kinds, because dictionaries, arrays and numbers appear twice; two kinds sharing an id would
    // leave fewer than seven.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(std::unique(seen.begin(), seen.end()) - seen.begin(), 7) << "kinds must have distinct type ids";
}

TEST_F(CfValues, ContainersRetainWhatTheyHoldAndReleaseItOnRemovalReplacementAndDestruction) {
    pl key = str("key");
    pl first = str("first");
    pl second = str("second");
    CFMutableDictionaryRef dictionary = new_dictionary();
    CFDictionarySetValue(dictionary, key.get(), first.get());
    // One reference belongs to the pl and one to the dictionary.
    EXPECT_EQ(CFGetRetainCount(first.get()), 2);
    EXPECT_EQ(CFGetRetainCount(key.get()), 2);
    CFDictionarySetValue(dictionary, key.get(), second.get());
    EXPECT_EQ(CFGetRetainCount(first.get()), 1) << "replaced value released";
    EXPECT_EQ(CFGetRetainCount(second.get()), 2);
    EXPECT_EQ(CFDictionaryGetCount(dictionary), 1);
    CFDictionaryRemoveValue(dictionary, key.get());
    EXPECT_EQ(CFGetRetainCount(second.get()), 1) << "removed value released";
    EXPECT_EQ(CFGetRetainCount(key.get()), 1) << "removed key released";
    EXPECT_EQ(CFDictionaryGetValue(dictionary, key.get()), nullptr);

    CFMutableArrayRef array = CFArrayCreateMutable(kCFAllocatorDefault, 0, &kCFTypeArrayCallBacks);
    CFArrayAppendValue(array, first.get());
    CFArrayAppendValue(array, first.get());
    // The array takes a reference for each occurrence, so two appends on top of the pl's own
    // reference make 3.
    EXPECT_EQ(CFGetRetainCount(first.get()), 3);
    CFDictionarySetValue(dictionary, key.get(), array);
    // The dictionary still holds the array, so this only hands over ownership. Releasing the
    // dictionary next frees the array too, which gives back both references to first.
    CFRelease(array);
    CFRelease(dictionary);
    EXPECT_EQ(CFGetRetainCount(first.get()), 1) << "destruction releases nested values";
    EXPECT_EQ(CFGetRetainCount(key.get()), 1);
}

TEST_F(CfValues, ContainersRefuseWhatTheyCannotHold) {
    CFMutableDictionaryRef dictionary = new_dictionary();
    pl value = str("v");
    // A key that is not a string, a missing value and a missing key are each ignored without an
    // error, so the count is the only sign of refusal. The value must not be retained on the way,
    // or it would leak.
    CFDictionarySetValue(dictionary, i32(1).get(), value.get());
    CFDictionarySetValue(dictionary, str("k").get(), nullptr);
    CFDictionarySetValue(dictionary, nullptr, value.get());
    EXPECT_EQ(CFDictionaryGetCount(dictionary), 0);
    EXPECT_EQ(CFGetRetainCount(value.get()), 1);
    CFRelease(dictionary);

    pl parsed = from_bplist(bplist_of({"a1 01", "51 78"}));
    ASSERT_TRUE(parsed);
    // The cast only satisfies the compiler; the array itself has to know that it is immutable and
    // ignore the call.
    CFArrayAppendValue(const_cast<CFMutableArrayRef>(static_cast<CFArrayRef>(parsed.get())), value.get());
    EXPECT_EQ(CFArrayGetCount(static_cast<CFArrayRef>(parsed.get())), 1) << "a parsed array is immutable";
    // The array has one element, so index 1 is just past its end. That and a negative index both
    // give none.
    EXPECT_EQ(CFArrayGetValueAtIndex(static_cast<CFArrayRef>(parsed.get()), 1), nullptr);
    EXPECT_EQ(CFArrayGetValueAtIndex(static_cast<CFArrayRef>(parsed.get()), -1), nullptr);
}

TEST_F(CfValues, DictionaryCopyIsImmutableAndKeepsEntries) {
    pl original = dict({{"a", i32(1)}, {"b", str("two")}});
    CFDictionaryRef copy = CFDictionaryCreateCopy(kCFAllocatorDefault, static_cast<CFDictionaryRef>(original.get()));
    ASSERT_NE(copy, nullptr);
    // The source is mutable, so the copy has to be a separate object; sharing it would let later
    // changes to the original show through.
    EXPECT_NE(copy, original.get());
    EXPECT_TRUE(CFEqual(copy, original.get()));
    CFDictionarySetValue(const_cast<CFMutableDictionaryRef>(copy), str("c").get(), str("x").get());
    EXPECT_EQ(CFDictionaryGetCount(copy), 2) << "copies are immutable";
    CFDictionaryRef copy_of_copy = CFDictionaryCreateCopy(kCFAllocatorDefault, copy);
    EXPECT_EQ(copy_of_copy, copy) << "an immutable dictionary is shared, not copied";
    // Sharing added a reference to the same object, so it takes both releases to free it.
    CFRelease(copy_of_copy);
    CFRelease(copy);
}

std::string key_text(int i) { return "key" + std::to_string(i); }

// Checks every key of 0..count-1: present with value i exactly when kept(i).
template <typename Kept>
void expect_entries(CFDictionaryRef dictionary, int count, Kept kept) {
    // A failed ASSERT leaves only this helper, not the test that called it. The index printed with
    // the failure shows which key was wrong.
    for (int i = 0; i < count; i++) {
        // The temporary key is gone after this statement, but found points to a value that the
        // dictionary keeps alive.
        const void *found = CFDictionaryGetValue(dictionary, str(key_text(i).c_str()).get());
        if (!kept(i)) {
            ASSERT_EQ(found, nullptr) << i;
        } else {
            ASSERT_NE(found, nullptr) << i;
            ASSERT_TRUE(CFEqual(found, i32(i).get())) << i;
        }
    }
}

TEST_F(CfValues, DictionaryKeepsInsertionOrderAndFindsKeysInLargeDictionaries) {
    CFMutableDictionaryRef dictionary = new_dictionary();
    const int count = 20000;
    for (int i = 0; i < count; i++)
        CFDictionarySetValue(dictionary, str(key_text(i).c_str()).get(), i32(i).get());
    ASSERT_EQ(CFDictionaryGetCount(dictionary), count);
    // Removal moves the entries after the removed one; lookups must follow.
    auto kept = [](int i) { return i % 40 != 7; };
    // This removes key7, key47 and so on up to key19967, which is 500 keys and leaves 19500. After
    // the first removal key8 moves from position 8 to 7, so a lookup that relied on old positions
    // would find the wrong entry.
    for (int i = 0; i < count; i++)
        if (!kept(i))
            CFDictionaryRemoveValue(dictionary, str(key_text(i).c_str()).get());
    ASSERT_EQ(CFDictionaryGetCount(dictionary), count - count / 40);
    expect_entries(dictionary, count, kept);
    // The call below fills as many slots as there are entries, so both vectors must have their
    // full size beforehand. The pointers are borrowed, which is why the dictionary is released
    // only after the loop.
    std::vector<const void *> keys(CFDictionaryGetCount(dictionary)), values(keys.size());
    CFDictionaryGetKeysAndValues(dictionary, keys.data(), values.data());
    // Position advances only for keys that were kept, so it trails i by the number removed so far:
    // key8 is expected at position 7, and key48 at 46.
    for (int i = 0, position = 0; i < count; i++) {
        if (!kept(i))
            continue;
        ASSERT_TRUE(CFEqual(keys[position], str(key_text(i).c_str()).get())) << i;
        ASSERT_TRUE(CFEqual(values[position], i32(i).get())) << i;
        position++;
    }
    CFRelease(dictionary);
}

TEST_F(CfValues, DictionaryShrinksAndGrowsAcrossTheScanLimit) {
    CFMutableDictionaryRef dictionary = new_dictionary();
    for (int i = 0; i < 12; i++)
        CFDictionarySetValue(dictionary, str(key_text(i).c_str()).get(), i32(i).get());
    // The dictionary goes from 12 entries to 4 and back to 12, and lookups are checked after each
    // change. The removed keys must be absent as well as the last four present.
    for (int i = 0; i < 8; i++)
        CFDictionaryRemoveValue(dictionary, str(key_text(i).c_str()).get());
    expect_entries(dictionary, 12, [](int i) { return i >= 8; });
    // The keys return in a different order than at first, behind key8 to key11, so anything
    // remembered from the first filling would now be wrong.
    for (int i = 0; i < 8; i++)
        CFDictionarySetValue(dictionary, str(key_text(i).c_str()).get(), i32(i).get());
    expect_entries(dictionary, 12, [](int) { return true; });
    CFDictionaryRemoveValue(dictionary, str("absent").get());
    EXPECT_EQ(CFDictionaryGetCount(dictionary), 12);
    CFRelease(dictionary);
}

TEST_F(CfValues, StringsAcceptOnlyValidUtf8) {
    struct {
        const char *name;
        const char *text;
        bool valid;
        // Lengths count UTF-16 units, not bytes or characters. The accented word takes 5 bytes but
        // 4 units, and the emoji is one character of 4 bytes that needs a surrogate pair, so 2
        // units.
        CFIndex utf16_length;
    } cases[] = {
        {"empty", "", true, 0},
        {"ascii", "Setup:/Network", true, 14},
        {"accents", "caf\xc3\xa9", true, 4},
        {"cjk", "\xe6\x97\xa5\xe6\x9c\xac", true, 2},
        {"emoji counts two units", "\xf0\x9f\x8e\x89", true, 2},
        {"highest code point", "\xf4\x8f\xbf\xbf", true, 2},
        {"overlong slash", "\xc0\xaf", false, 0},
        {"overlong three bytes", "\xe0\x80\xaf", false, 0},
        {"surrogate", "\xed\xa0\x80", false, 0},
        {"above U+10FFFF", "\xf4\x90\x80\x80", false, 0},
        {"truncated sequence", "\xe2\x82", false, 0},
        {"lone continuation", "a\x80", false, 0},
        {"byte FF", "\xff", false, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        pl string = str(c.text);
        EXPECT_EQ(bool(string), c.valid);
        // Constant strings must apply the same validation as created ones.
        EXPECT_EQ(ovrik_cf_constant_string(c.text) != nullptr, c.valid);
        if (!string)
            continue;
        EXPECT_EQ(CFStringGetLength(static_cast<CFStringRef>(string.get())), c.utf16_length);
        size_t length = 0;
        EXPECT_STREQ(ovrik_cf_string_utf8(static_cast<CFStringRef>(string.get()), &length), c.text);
        // This length is in bytes, unlike the one above: 5 rather than 4 for the accented word.
        EXPECT_EQ(length, strlen(c.text));
    }
    EXPECT_EQ(CFStringCreateWithCString(kCFAllocatorDefault, nullptr, kCFStringEncodingUTF8), nullptr);
    // The text is valid, so it is the encoding that gets refused.
    EXPECT_EQ(CFStringCreateWithCString(kCFAllocatorDefault, "x", 0), nullptr);
}

TEST_F(CfValues, GetCStringNeedsRoomForTheTerminatorAndRefusesEmbeddedZeros) {
    pl string = str("abc");
    CFStringRef s = static_cast<CFStringRef>(string.get());
    char buffer[8];
    struct {
        // Three letters and the terminator need 4 bytes, so size 4 is the smallest that works and
        // 3 fails. The last case has ample room and fails on its encoding alone.
        CFIndex size;
        CFStringEncoding encoding;
        bool ok;
    } cases[] = {{4, kCFStringEncodingUTF8, true}, {8, kCFStringEncodingUTF8, true}, {3, kCFStringEncodingUTF8, false},
                 {0, kCFStringEncodingUTF8, false}, {8, 0, false}};
    for (const auto &c : cases) {
        // Filling the buffer first proves that a zero found in it later was written by this call
        // and not left by an earlier case.
        memset(buffer, 'z', sizeof buffer);
        EXPECT_EQ(bool(CFStringGetCString(s, buffer, c.size, c.encoding)), c.ok) << c.size;
        if (c.ok) {
            EXPECT_STREQ(buffer, "abc");
        } else if (c.size > 0) {
            // With size 0 not even a terminator may be written, so that case leaves the buffer
            // unchecked.
            EXPECT_EQ(buffer[0], '\0') << "a failed copy leaves an empty text";
        }
    }
    // Parsed strings may hold U+0000, which a C string cannot carry.
    pl with_zero = from_bplist(bplist_of({"53 61 00 62"}));
    ASSERT_TRUE(with_zero);
    EXPECT_EQ(CFStringGetLength(static_cast<CFStringRef>(with_zero.get())), 3);
    // The buffer is large enough, so the refusal comes from the zero itself: a reader of the
    // copied text would stop after "a".
    EXPECT_FALSE(CFStringGetCString(static_cast<CFStringRef>(with_zero.get()), buffer, sizeof buffer,
                                    kCFStringEncodingUTF8));
}

TEST_F(CfValues, ConstantStringsAreInternedAndImmortal) {
    CFIndex live = ovrik_cf_live_values();
    CFStringRef a = CFSTR("ServerAddresses");
    CFStringRef b = CFSTR("ServerAddresses");
    EXPECT_EQ(a, b);
    EXPECT_NE(CFSTR("SearchOrder"), a);
    // Interned strings stay out of the live-value count, so they cannot look like leaks.
    EXPECT_EQ(ovrik_cf_live_values(), live);
    CFIndex count = CFGetRetainCount(a);
    // Two releases against one retain would lower an ordinary count by one; here it must not move.
    CFRelease(a);
    CFRelease(a);
    CFRetain(a);
    EXPECT_EQ(CFGetRetainCount(a), count);
    EXPECT_TRUE(CFEqual(a, str("ServerAddresses").get()));
    // Interning many texts keeps earlier ones where they were.
    for (int i = 0; i < 1000; i++)
        ASSERT_NE(ovrik_cf_constant_string(("interned-" + std::to_string(i)).c_str()), nullptr);
    // Callers keep the bare pointer, so growth of the table must not move or replace a string
    // already handed out.
    EXPECT_EQ(CFSTR("ServerAddresses"), a);
    EXPECT_EQ(ovrik_cf_constant_string("interned-7"), ovrik_cf_constant_string("interned-7"));
}

TEST_F(CfValues, FormatUnderstandsOnlyStringSubstitutionAndPercent) {
    pl service = str("6F1A2B3C-4D5E-6F70-8192-A3B4C5D6E7F8");
    pl one = i32(1);
    struct {
        const char *format;
        // A null argument is fine for "plain", which never uses it, but refused for "%@". A number
        // is refused there too, as only strings can be substituted.
        CFTypeRef argument;
        const char *expected;   // none when the format must be refused
    } cases[] = {
        {"Setup:/Network/Service/%@/DNS", service.get(), "Setup:/Network/Service/6F1A2B3C-4D5E-6F70-8192-A3B4C5D6E7F8/DNS"},
        {"100%% %@", service.get(), "100% 6F1A2B3C-4D5E-6F70-8192-A3B4C5D6E7F8"},
        {"plain", nullptr, "plain"},
        {"%d", service.get(), nullptr},
        {"trailing %", service.get(), nullptr},
        {"%@", one.get(), nullptr},
        {"%@", nullptr, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.format);
        pl format = str(c.format);
        pl result = pl::adopt(CFStringCreateWithFormat(kCFAllocatorDefault, nullptr,
                                                       static_cast<CFStringRef>(format.get()), c.argument));
        if (!c.expected) {
            EXPECT_FALSE(result);
            continue;
        }
        ASSERT_TRUE(result);
        EXPECT_STREQ(ovrik_cf_string_utf8(static_cast<CFStringRef>(result.get()), nullptr), c.expected);
    }
}

TEST_F(CfValues, NumberConversionsSucceedOnlyWithoutLoss) {
    struct {
        const char *name;
        pl number;
        CFNumberType asked;
        bool ok;
        // A refused conversion still writes the nearest thing it can. 300 becomes 127 as an int8,
        // 5000.5 is cut to 5000, NaN becomes 0, and 0.1 becomes the closest float, so the expected
        // value matters even where ok is false.
        double expected;   // what lands in the slot, compared as a double
    } cases[] = {
        {"int 5000", i32(5000), kCFNumberIntType, true, 5000},
        {"int64 at int32 max", i64(INT32_MAX), kCFNumberIntType, true, INT32_MAX},
        {"int64 at int32 min", i64(INT32_MIN), kCFNumberIntType, true, INT32_MIN},
        {"int64 past int32 max", i64(int64_t(INT32_MAX) + 1), kCFNumberIntType, false, INT32_MAX},
        {"int64 past int32 min", i64(int64_t(INT32_MIN) - 1), kCFNumberIntType, false, INT32_MIN},
        {"integral real", real(5000.0), kCFNumberIntType, true, 5000},
        {"negative zero", real(-0.0), kCFNumberIntType, true, 0},
        {"fractional real", real(5000.5), kCFNumberIntType, false, 5000},
        {"real past int32", real(4294967296.0), kCFNumberIntType, false, INT32_MAX},
        {"huge real", real(1e300), kCFNumberSInt64Type, false, 9223372036854775807.0},
        {"NaN", real(NAN), kCFNumberIntType, false, 0},
        {"infinity", real(INFINITY), kCFNumberSInt64Type, false, 9223372036854775807.0},
        {"int8 range", i32(300), kCFNumberSInt8Type, false, 127},
        {"int16", i32(-300), kCFNumberSInt16Type, true, -300},
        {"int to double", i32(7), kCFNumberDoubleType, true, 7},
        {"2^53 + 1 to double", i64((int64_t(1) << 53) + 1), kCFNumberFloat64Type, false, 9007199254740992.0},
        {"int64 max to double", i64(INT64_MAX), kCFNumberDoubleType, false, 9223372036854775808.0},
        {"0.5 to float", real(0.5), kCFNumberFloat32Type, true, 0.5},
        {"0.1 to float", real(0.1), kCFNumberFloat32Type, false, double(0.1f)},
        {"1e300 to float", real(1e300), kCFNumberFloat32Type, false, INFINITY},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.number);
        // The asked type decides how many bytes are written, so the slot has a member for each
        // size and is read back through the matching one.
        union {
            int8_t i8;
            int16_t i16;
            int32_t i32;
            int64_t i64;
            int i;
            float f;
            double d;
        } slot{};
        EXPECT_EQ(bool(CFNumberGetValue(static_cast<CFNumberRef>(c.number.get()), c.asked, &slot)), c.ok);
        // Both the int64 maximum and the literal in the table round to 2^63 as doubles, so the
        // saturated cases compare equal. The two double types share the last branch.
        double got = c.asked == kCFNumberSInt8Type    ? slot.i8
                     : c.asked == kCFNumberSInt16Type ? slot.i16
                     : c.asked == kCFNumberIntType    ? slot.i
                     : c.asked == kCFNumberSInt64Type ? double(slot.i64)
                     : c.asked == kCFNumberFloat32Type ? slot.f
                                                       : slot.d;
        EXPECT_EQ(got, c.expected);
    }
}

TEST_F(CfValues, NumbersRememberTheirTypeAndKind) {
    int value = 5000;
    pl number = pl::adopt(CFNumberCreate(kCFAllocatorDefault, kCFNumberIntType, &value));
    // The type given at creation is what comes back.
    EXPECT_EQ(CFNumberGetType(static_cast<CFNumberRef>(number.get())), kCFNumberIntType);
    EXPECT_FALSE(CFNumberIsFloatType(static_cast<CFNumberRef>(number.get())));
    float f = 1.5f;
    pl single = pl::adopt(CFNumberCreate(kCFAllocatorDefault, kCFNumberFloat32Type, &f));
    EXPECT_EQ(CFNumberGetType(static_cast<CFNumberRef>(single.get())), kCFNumberFloat32Type);
    EXPECT_TRUE(CFNumberIsFloatType(static_cast<CFNumberRef>(single.get())));
    EXPECT_EQ(CFNumberCreate(kCFAllocatorDefault, 42, &value), nullptr) << "unknown number type";
    EXPECT_EQ(CFNumberCreate(kCFAllocatorDefault, kCFNumberIntType, nullptr), nullptr);
}

TEST_F(CfValues, BooleansDataAndDates) {
    EXPECT_TRUE(CFBooleanGetValue(kCFBooleanTrue));
    EXPECT_FALSE(CFBooleanGetValue(kCFBooleanFalse));
    CFIndex live = ovrik_cf_live_values();
    // The shared booleans are not freed by a release, so the constant must still work afterwards
    // and the live count must not drop.
    CFRelease(kCFBooleanTrue);
    EXPECT_EQ(ovrik_cf_live_values(), live);
    EXPECT_TRUE(CFBooleanGetValue(kCFBooleanTrue));

    uint8_t source[3] = {1, 2, 3};
    pl data = pl::adopt(CFDataCreate(kCFAllocatorDefault, source, 3));
    source[0] = 9;
    EXPECT_EQ(CFDataGetLength(static_cast<CFDataRef>(data.get())), 3);
    EXPECT_EQ(CFDataGetBytePtr(static_cast<CFDataRef>(data.get()))[0], 1) << "the bytes were copied";
    // A null pointer is accepted only when there are no bytes to read. A length of 1 without bytes
    // and a negative length both give none.
    EXPECT_TRUE(pl::adopt(CFDataCreate(kCFAllocatorDefault, nullptr, 0)));
    EXPECT_FALSE(pl::adopt(CFDataCreate(kCFAllocatorDefault, nullptr, 1)));
    EXPECT_FALSE(pl::adopt(CFDataCreate(kCFAllocatorDefault, source, -1)));

    // -12.25 is exact in binary, so the time can be compared without a tolerance.
    EXPECT_EQ(CFDateGetAbsoluteTime(static_cast<CFDateRef>(date(-12.25).get())), -12.25);
}

// Freeing uses no recursion, so even nesting far deeper than any parsed
// value is freed without exhausting the stack.
TEST_F(CfValues, DeeplyNestedValuesAreFreedWithoutRecursion) {
    CFTypeRef inner = CFArrayCreateMutable(kCFAllocatorDefault, 0, &kCFTypeArrayCallBacks);
    for (int level = 0; level < 1000000; level++) {
        CFMutableArrayRef outer = CFArrayCreateMutable(kCFAllocatorDefault, 1, &kCFTypeArrayCallBacks);
        CFArrayAppendValue(outer, inner);
        // After this the outer array holds the only reference to inner, so the whole chain depends
        // on the outermost array.
        CFRelease(inner);
        inner = outer;
    }
    // One innermost array and a million around it make 1000001 new values.
    EXPECT_EQ(ovrik_cf_live_values(), live_before + 1000001);
    // This single release sets off the freeing of every level. With one call frame per level it
    // would need a million frames.
    CFRelease(inner);
}

} // namespace
