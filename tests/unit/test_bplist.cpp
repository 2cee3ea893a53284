// The binary property-list writer and reader: the standard layout on the
// way out, and on the way in any input handled with bounded work.
#include <dirent.h>
#include <errno.h>
#include <math.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

#include "cf_test_values.h"
#include "fuzz/bplist_trailer_check.h"
#include "fuzz/round_trip_equal.h"
#include "storage/backup_envelope.h"

namespace {

// Most tests here go through to_bplist, which gives an empty string on refusal, and from_bplist,
// which gives an empty value. Layouts that the writer would not choose are put together by hand
// with bplist_of for plain lists of objects, or with bplist_layout and assemble_bplist when
// offsets, widths or counts must be set one by one.
class Bplist : public cf_values_test {};

// Reads an 8-byte big-endian number from the 32-byte trailer, with `at` counted from the trailer's
// start: 8 is the object count, 16 the top object, 24 the offset table's start. The document must
// be at least 32 bytes long, since the index is computed by subtraction. The cast to uint8_t keeps
// a byte such as 0xff from being sign-extended over the bits already gathered.
uint64_t trailer_field(const std::string &document, size_t at) {
    uint64_t value = 0;
    for (size_t i = 0; i < 8; i++)
        value = value << 8 | static_cast<uint8_t>(document[document.size() - 32 + at + i]);
    return value;
}

// The encoded objects of a document, between header and offset table.
std::string object_area(const std::string &document) {
    // The header takes bytes 0 to 7, so a table starting at 65 leaves 57 bytes of objects.
    return document.substr(8, trailer_field(document, 24) - 8);
}

TEST_F(Bplist, WriterUsesTheStandardLayout) {
    // A DNS dictionary exactly as Python's plistlib writes it.
    pl dns = dict({{"SearchOrder", i32(5000)}, {"ServerAddresses", arr({str("1.1.1.1"), str("9.9.9.9")})}});
    // Object 0 is d2 01 02 03 04: two entries, key references first and value references after
    // them. The strings 5 and 6 follow the array that names them. The trailer gives 1-byte offsets
    // and references, 7 objects, top object 0 and a table at 0x41, which is 65, the sum of the
    // 8-byte header and 57 bytes of objects.
    EXPECT_EQ(to_bplist(dns),
              unhex("62706c6973743030d2010203045b5365617263684f726465725f100f53657276657241646472657373657311"
                    "1388a2050657312e312e312e3157392e392e392e39080d192b2e3139000000000000010100000000000000"
                    "0700000000000000000000000000000041"));
}

TEST_F(Bplist, WriterChoosesTheSmallestEncodings) {
    // The low half of an integer's marker is the power of two of its width, so 10, 11, 12 and 13
    // mean 1, 2, 4 and 8 bytes. The three narrow widths are unsigned: 2^31 still fits in 4 bytes
    // as 80000000, while -1 needs all 8. A count up to 14 sits in the marker itself; 15 is the
    // escape value, so a string of fifteen characters is the first to need a separate count, 10
    // 0f. UTF-16 counts are in code units, which makes one emoji a count of 2.
    struct {
        const char *name;
        pl value;
        const char *object_hex;
    } cases[] = {
        {"0", i64(0), "10 00"},
        {"255", i64(255), "10 ff"},
        {"256", i64(256), "11 0100"},
        {"65535", i64(65535), "11 ffff"},
        {"65536", i64(65536), "12 00010000"},
        {"2^31-1", i64(INT32_MAX), "12 7fffffff"},
        {"2^31", i64(int64_t(1) << 31), "12 80000000"},
        {"2^32", i64(int64_t(1) << 32), "13 0000000100000000"},
        {"2^63-1", i64(INT64_MAX), "13 7fffffffffffffff"},
        {"-1", i32(-1), "13 ffffffffffffffff"},
        {"-2^63", i64(INT64_MIN), "13 8000000000000000"},
        {"real", real(1.5), "23 3ff8000000000000"},
        {"date", date(1.5), "33 3ff8000000000000"},
        {"true", boolean(true), "09"},
        {"false", boolean(false), "08"},
        {"ascii string", str("DNS"), "53 444e53"},
        {"fifteen characters", str("abcdefghijklmno"), "5f 100f 6162636465666768696a6b6c6d6e6f"},
        {"accented string", str("\xc3\xa9"), "61 00e9"},
        {"emoji as surrogate pair", str("\xf0\x9f\x8e\x89"), "62 d83c df89"},
        {"data", bytes_value("\x01\x02"), "42 0102"},
        {"empty data", bytes_value(""), "40"},
        {"empty string", str(""), "50"},
        {"empty array", arr({}), "a0"},
        {"empty dictionary", dict({}), "d0"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string document = to_bplist(c.value);
        // An empty result has no trailer, so object_area would index before its start; the test
        // has to stop here.
        ASSERT_FALSE(document.empty());
        EXPECT_EQ(document.substr(0, 8), "bplist00");
        // Each case is a single object, so comparing the whole area also shows that nothing else
        // was written beside it.
        EXPECT_EQ(object_area(document), unhex(c.object_hex));
    }
}

// The array is one CF object reached through two keys. The strings repeat by content only: "x" is
// created twice, and "a" is both a key and the value under "d". Without merging there would be
// more than 8 objects.
TEST_F(Bplist, WriterWritesSharedValuesAndEqualStringsOnce) {
    pl shared = arr({str("x"), i32(1)});
    pl value = dict({{"a", shared}, {"b", shared}, {"c", str("x")}, {"d", str("a")}});
    std::string document = to_bplist(value);
    // dict, keys a b c d, the array, "x", 1: "a" and "x" are written once.
    EXPECT_EQ(trailer_field(document, 8), 8u);
    // Reading back shows that merging lost nothing: each place that referred to a merged object
    // still finds an equal value.
    pl back = from_bplist(document);
    ASSERT_TRUE(back);
    EXPECT_TRUE(CFEqual(back.get(), value.get()));
}

TEST_F(Bplist, WriterSizesReferencesAndOffsetsToTheDocument) {
    // The standard callbacks retain what is appended, so each temporary string may be released at
    // the end of its statement.
    CFMutableArrayRef array = CFArrayCreateMutable(kCFAllocatorDefault, 0, &kCFTypeArrayCallBacks);
    for (int i = 0; i < 300; i++)
        CFArrayAppendValue(array, str(std::to_string(i).c_str()).get());
    pl value = pl::adopt(array);
    std::string document = to_bplist(value);
    // Trailer byte 7 is the reference size and byte 6 the offset size. The array alone takes 604
    // bytes here, a marker and count of 4 plus 300 references of 2, so the strings behind it start
    // well past 255.
    EXPECT_EQ(static_cast<uint8_t>(document[document.size() - 32 + 7]), 2) << "301 objects need 2-byte refs";
    EXPECT_EQ(static_cast<uint8_t>(document[document.size() - 32 + 6]), 2) << "offsets pass 255";
    pl back = from_bplist(document);
    ASSERT_TRUE(back);
    EXPECT_TRUE(CFEqual(back.get(), value.get()));
}

// A document holding one ASCII string of `length` characters.
pl string_of_length(size_t length) { return str(std::string(length, 'x').c_str()); }

// An array of `count` distinct strings: count + 1 objects.
pl distinct_strings(int count) {
    // The strings have to differ from one another because the writer stores equal strings once;
    // repeats would make the object count fall short of count + 1.
    CFMutableArrayRef array = CFArrayCreateMutable(kCFAllocatorDefault, 0, &kCFTypeArrayCallBacks);
    for (int i = 0; i < count; i++)
        CFArrayAppendValue(array, str(std::to_string(i).c_str()).get());
    return pl::adopt(array);
}

// The platform's reader wants offsets wide enough for the offset table's
// own start, and references wide enough for the object count; the files
// that miss by one byte are those whose last object starts below a bound
// and whose table starts at or past it. to_bplist checks that rule on every
// document; here are the documents on either side of each bound.
TEST_F(Bplist, WriterSizesOffsetsToReachTheTableAndReferencesToHoldTheCount) {
    constexpr char service[SERVICE_ID_SIZE] = "6F1A2B3C-4D5E-6F70-8192-A3B4C5D6E7F8";
    pl target = dict({{"ServerAddresses", arr({str("1.1.1.1"), str("9.9.9.9")})}, {"SearchOrder", i32(5000)}});
    // The run of x characters is padding that brings the offset table to exactly byte 256. A
    // change to these values or to what the envelope stores moves the table, and the padding has
    // to be adjusted until the 256 row holds again.
    pl original = dict({{"ServerAddresses", arr({str("192.168.100.100")})},
                        {"SearchDomains", arr({str("xxxxxxxxxxxxxxxxxxxxx.example")})},
                        {"SearchOrder", i32(1)}});
    pl backup = pl::adopt(create_backup_envelope(service, static_cast<CFDictionaryRef>(target.get()),
                                                 static_cast<CFDictionaryRef>(original.get())));
    // A string of 244 characters takes a marker, a 2-byte count object and its text, so the table
    // starts at 8 + 3 + 244 = 255; one more character gives 256. Past 255 characters the count
    // object takes 3 bytes, so 65523 gives 8 + 4 + 65523 = 65535. At 65536 the expected width is
    // 4, although 3 bytes would hold the number. With 256 objects the highest index, 255, would
    // fit in one byte, but the count does not, so references take two.
    struct {
        const char *name;
        pl value;
        // 0 means that the start of the table is not checked, as in the rows that are about
        // reference size.
        uint64_t table_offset;
        unsigned offset_size, ref_size;
    } cases[] = {
        {"table at 255", string_of_length(244), 255, 1, 1},
        {"table at 256, the one object at 8", string_of_length(245), 256, 2, 1},
        {"backup whose table starts at 256", backup, 256, 2, 1},
        {"table at 65535", string_of_length(65523), 65535, 2, 1},
        {"table at 65536, the one object at 8", string_of_length(65524), 65536, 4, 1},
        {"255 objects", distinct_strings(254), 0, 2, 1},
        {"256 objects", distinct_strings(255), 0, 2, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Catches an envelope that could not be built before it is handed to the writer.
        ASSERT_TRUE(c.value);
        std::string document = to_bplist(c.value);
        ASSERT_FALSE(document.empty());
        if (c.table_offset) {
            EXPECT_EQ(trailer_field(document, 24), c.table_offset);
        }
        EXPECT_EQ(static_cast<uint8_t>(document[document.size() - 32 + 6]), c.offset_size);
        EXPECT_EQ(static_cast<uint8_t>(document[document.size() - 32 + 7]), c.ref_size);
        pl back = from_bplist(document);
        ASSERT_TRUE(back);
        EXPECT_TRUE(CFEqual(back.get(), c.value.get()));
    }
}

TEST_F(Bplist, EveryKindSurvivesAWriteAndARead) {
    // The picks sit on edges: both ends of the 64-bit range, text in ASCII, accented, CJK and
    // surrogate-pair form, 1000 zero bytes that need a written-out count, empty containers, and
    // 512 nested arrays, the deepest that the reader takes.
    pl cases[] = {
        i32(5000), i64(INT64_MIN), i64(INT64_MAX), real(-0.25), real(1e300), real(INFINITY), real(NAN),
        boolean(true), boolean(false), str(""), str("Setup:/Network/Global/IPv4"),
        str("caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x8e\x89"), bytes_value(std::string(1000, '\0')),
        date(-1e9), date(0.5), arr({}), dict({}), nested_arrays(512),
        dict({{"OriginalDNS", dict({{"ServerAddresses", arr({str("10.0.0.53")})}, {"SearchDomains", arr({})}})},
              {"OriginalExists", boolean(true)},
              {"\xe6\x97\xa5", arr({bytes_value("x"), date(3), real(0.1), i32(-7)})}}),
    };
    for (const pl &value : cases) {
        ASSERT_TRUE(value);
        pl back = from_bplist(to_bplist(value));
        ASSERT_TRUE(back) << to_xml(value);
        // The list includes real(NAN), so CFEqual has to treat two NaN numbers as equal here,
        // unlike the NaN dates of the next test.
        EXPECT_TRUE(CFEqual(back.get(), value.get())) << to_xml(value);
        // Checked separately so that a value cannot come back as another kind that happens to
        // compare equal.
        EXPECT_EQ(CFGetTypeID(back.get()), CFGetTypeID(value.get()));
    }
}

// A date holding NaN equals no other date, yet it must survive a write and
// a read bit for bit; the fuzz targets' round-trip check allows for it.
TEST_F(Bplist, DateHoldingNaNSurvivesAWriteAndARead) {
    pl value = arr({date(NAN), dict({{"When", date(NAN)}, {"Then", date(1.5)}})});
    pl back = from_bplist(to_bplist(value));
    ASSERT_TRUE(back);
    // Shows that plain CFEqual is no use for this value, which is why the next check goes through
    // same_after_round_trip.
    EXPECT_FALSE(CFEqual(back.get(), value.get()));
    EXPECT_TRUE(same_after_round_trip(value.get(), back.get()));
    // Differs from `value` only in "Then", 2 against 1.5, so the allowance for NaN must not spread
    // to ordinary dates in the same container.
    pl other = arr({date(NAN), dict({{"When", date(NAN)}, {"Then", date(2)}})});
    EXPECT_FALSE(same_after_round_trip(value.get(), other.get())) << "other dates still differ";
    // Written as raw bytes because the lowest payload bit is what matters: the NAN macro does not
    // give a way to set it.
    pl other_nan = from_bplist(bplist_of({"33 7ff8000000000001"}));
    ASSERT_TRUE(other_nan);
    EXPECT_FALSE(same_after_round_trip(date(NAN).get(), other_nan.get())) << "a NaN of other bits is another value";
    // Equal bytes are the strictest form of the claim, since they cover the NaN bits as well.
    EXPECT_EQ(to_bplist(back), to_bplist(value));
}

TEST_F(Bplist, WriterRefusesWhatNoReaderCouldTakeBack) {
    // One level beyond the 512 that the reader accepts; writing it would produce a backup that
    // could not be read again.
    EXPECT_EQ(to_bplist(nested_arrays(513)), "") << "deeper than the reader accepts";
    pl key = str("self");
    CFMutableDictionaryRef looped = CFDictionaryCreateMutable(kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks,
                                                              &kCFTypeDictionaryValueCallBacks);
    // The dictionary holds an array that holds the dictionary. The extra CFRetain balances the
    // adopting wrapper, so `looped` still owns its own reference once the temporaries are gone.
    CFDictionarySetValue(looped, key.get(), arr({pl::adopt(CFRetain(looped))}).get());
    EXPECT_EQ(CFPropertyListCreateData(kCFAllocatorDefault, looped, kCFPropertyListBinaryFormat_v1_0, 0, nullptr),
              nullptr);
    // Breaks the cycle before the release. Otherwise the dictionary and the array would keep each
    // other alive, and both would leak.
    CFDictionaryRemoveValue(looped, key.get());
    CFRelease(looped);
    pl value = i32(1);
    EXPECT_EQ(CFPropertyListCreateData(kCFAllocatorDefault, value.get(), kCFPropertyListBinaryFormat_v1_0, 1, nullptr),
              nullptr)
        << "options other than 0";
    // A format number other than the binary one has to be refused, and so does a null value in the
    // call after it.
    EXPECT_EQ(CFPropertyListCreateData(kCFAllocatorDefault, value.get(), 300, 0, nullptr), nullptr);
    EXPECT_EQ(CFPropertyListCreateData(kCFAllocatorDefault, nullptr, kCFPropertyListBinaryFormat_v1_0, 0, nullptr),
              nullptr);
}

TEST_F(Bplist, ReaderTakesWhatOtherWritersProduce) {
    // These layouts are valid but wider or ordered differently than the writer's own. A count may
    // use more bytes than it needs: 4f 11 0003 means three data bytes. The row with U+0000 takes
    // its expected value from the reader itself, through the UTF-16 form, because str takes a C
    // string and would stop at the NUL.
    struct {
        const char *name;
        std::string document;
        pl expected;
    } cases[] = {
        {"16-byte integer in range", bplist_of({"14 0000000000000000 0000000000001388"}), i64(5000)},
        {"4-byte real", bplist_of({"22 3fc00000"}), real(1.5)},
        {"UTF-16 string that is ASCII", bplist_of({"62 0041 0042"}), str("AB")},
        {"ASCII string with U+0000", bplist_of({"51 00"}), from_bplist(bplist_of({"61 0000"}))},
        {"count given as a 2-byte integer", bplist_of({"4f 1100 03 616263"}), bytes_value("abc")},
        {"count given as an 8-byte integer", bplist_of({"5f 13 0000000000000001 61"}), str("a")},
        {"top object other than 0", [] {
             // Object 0 is the string and object 1 the array that refers to it, so starting from
             // object 0 would give "a" instead of the array.
             bplist_layout layout;
             layout.objects = {unhex("51 61"), unhex("a1 00")};
             layout.top = 1;
             return assemble_bplist(layout);
         }(), arr({str("a")})},
        {"3-byte offsets and refs", [] {
             // Neither width is a power of two: the array's single reference is the three bytes
             // 000001, naming the boolean.
             bplist_layout layout;
             layout.objects = {unhex("a1 000001"), unhex("09")};
             layout.offset_size = 3;
             layout.ref_size = 3;
             return assemble_bplist(layout);
         }(), arr({boolean(true)})},
        {"one object referred to twice", bplist_of({"a2 01 01", "51 78"}), arr({str("x"), str("x")})},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // One expected value is itself parsed, so it can be missing; CFEqual must not be reached
        // with it then.
        ASSERT_TRUE(c.expected);
        pl value = from_bplist(c.document);
        ASSERT_TRUE(value);
        EXPECT_TRUE(CFEqual(value.get(), c.expected.get()));
    }
}

// A document whose one object is an ASCII string of `length` characters,
// with `offset_size`-byte offsets: its offset table starts at 8 + the
// string's marker and count + `length`.
std::string one_string_document(size_t length, unsigned offset_size) {
    // Picks the shortest count form: below 15 the length goes into the marker, up to 255 it
    // follows as a 1-byte integer, beyond that as a 2-byte one. Lengths above 65535 do not fit
    // this helper.
    std::string marker = length < 15    ? big_endian(0x50 | length, 1)
                         : length < 256 ? unhex("5f 10") + big_endian(length, 1)
                                        : unhex("5f 11") + big_endian(length, 2);
    bplist_layout layout;
    layout.objects = {marker + std::string(length, 'x')};
    // Taken from the caller even when it is too narrow for the table's start, since such documents
    // are what the layout test needs.
    layout.offset_size = offset_size;
    return assemble_bplist(layout);
}

// A document of `count` objects with `ref_size`-byte references: an array
// holding every other object that such a reference can name, then `true`s.
std::string objects_document(uint64_t count, unsigned ref_size) {
    // Index 0 is the array itself, which leaves count - 1 others, and a reference of one byte can
    // name no index above 255. For 301 objects with 1-byte references that gives min(300, 255) =
    // 255; with 2-byte references it gives 300. The count has to be at least 1, or the subtraction
    // wraps.
    uint64_t nameable = std::min<uint64_t>(count - 1, (uint64_t(1) << (8 * ref_size)) - 1);
    std::string array = unhex("af 11") + big_endian(nameable, 2);
    // Starts at 1, because a reference to 0 would make the array contain itself and be refused for
    // that instead of for its widths.
    for (uint64_t i = 1; i <= nameable; i++)
        array += big_endian(i, ref_size);
    bplist_layout layout;
    layout.objects = {array};
    // Keeps the array at index 0 and fills the rest with `true`, one byte each, including the
    // objects that no reference can name.
    layout.objects.resize(count, unhex("09"));
    layout.offset_size = 2;
    layout.ref_size = ref_size;
    return assemble_bplist(layout);
}

// What CoreFoundation's reader requires of the layout as a whole, beyond
// each object: offsets that can reach the offset table's own start,
// references that can hold the object count, a table that ends where the
// trailer begins, and 16-byte integers whose high half is zero. No writer
// produces anything else, and the platform refuses it, so we do too.
TEST_F(Bplist, ReaderHoldsTheLayoutToThePlatformsRules) {
    const std::string good = bplist_of({"a1 01", "51 78"});
    std::string gap = good;
    // Puts a zero byte directly before the trailer. The table's start and the object count stay as
    // they were, so the table now ends one byte early.
    gap.insert(gap.size() - 32, 1, '\0');
    bplist_layout extra_entry;
    extra_entry.objects = {unhex("09")};
    // Both entries point at the same valid object, so nothing is wrong with them individually. The
    // count is forced to 1 to leave the second entry unaccounted for between the table and the
    // trailer.
    extra_entry.offset_table = {8, 8};
    extra_entry.override_count = true;
    extra_entry.count = 1;
    // Most rows come in pairs on either side of a bound. With 256 objects and 1-byte references
    // each index still fits, up to 255, yet the document is refused because the count itself does
    // not. Among the 16-byte integers, -1 is refused although it would fit in 64 bits, as its high
    // half is not zero; 2^63 has a zero high half but exceeds the signed range.
    struct {
        const char *name;
        std::string document;
        bool accepted;
    } cases[] = {
        {"1-byte offsets, table at 255", one_string_document(244, 1), true},
        {"1-byte offsets, table at 256", one_string_document(245, 1), false},
        {"2-byte offsets, table at 256", one_string_document(245, 2), true},
        {"2-byte offsets, table at 65535", one_string_document(65523, 2), true},
        {"2-byte offsets, table at 65536", one_string_document(65524, 2), false},
        {"3-byte offsets, table at 65536", one_string_document(65524, 3), true},
        {"table ending where the trailer begins", good, true},
        {"a byte between table and trailer", gap, false},
        {"an entry more than the object count", assemble_bplist(extra_entry), false},
        {"255 objects, 1-byte references", objects_document(255, 1), true},
        {"256 objects, 1-byte references", objects_document(256, 1), false},
        {"301 objects, 1-byte references", objects_document(301, 1), false},
        {"301 objects, 2-byte references", objects_document(301, 2), true},
        {"16-byte integer, high half zero", bplist_of({"14 0000000000000000 7fffffffffffffff"}), true},
        {"16-byte -1", bplist_of({"14 ffffffffffffffff ffffffffffffffff"}), false},
        {"16-byte -2^63", bplist_of({"14 ffffffffffffffff 8000000000000000"}), false},
        {"16-byte, high half 1", bplist_of({"14 0000000000000001 0000000000000000"}), false},
        {"16-byte 2^63", bplist_of({"14 0000000000000000 8000000000000000"}), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Reset in each round so that the EINVAL of an earlier refusal cannot pass for this one's.
        errno = 0;
        pl value = from_bplist(c.document);
        EXPECT_EQ(bool(value), c.accepted);
        if (!c.accepted) {
            EXPECT_EQ(errno, EINVAL);
        }
    }
}

// A document and what the platform's reader makes of it, measured side by
// side: the value, or none when it refuses the document.
struct platform_reading {
    const char *name;
    std::string document;
    // Left empty for a document that the reader must refuse with EINVAL.
    pl expected;
};

// Returns nothing because ASSERT_TRUE can only be used in a void function. A document that is
// refused against expectation ends this call, leaving its later rows unchecked, while the trace
// names the row that failed.
void expect_platform_readings(const std::vector<platform_reading> &cases) {
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        errno = 0;
        pl value = from_bplist(c.document);
        if (!c.expected) {
            EXPECT_FALSE(value);
            EXPECT_EQ(errno, EINVAL);
            // A refused document has no value to compare, and its row has no expected one.
            continue;
        }
        ASSERT_TRUE(value);
        EXPECT_TRUE(CFEqual(value.get(), c.expected.get()));
    }
}

// No writer makes a UTF-16 string of no characters, so one stands for
// damage: a flipped bit turns the marker of an eight-character UTF-16
// string (0x68) into 0x60.
TEST_F(Bplist, ReaderRefusesEmptyUtf16Strings) {
    // The refusal concerns the UTF-16 marker with a count of zero, in either spelling: 60, or 6f
    // followed by the integer 0. The ASCII marker 50 stays the accepted way to write an empty
    // string, and a UTF-16 string of one character is read as usual.
    expect_platform_readings({
        {"at the root", unhex("62706c697374303060080000000000000101000000000000000100000000000000000000000000000009"), {}},
        {"in a dictionary",
         unhex("62706c6973743030d10102516b60080b0d000000000000010100000000000000030000000000000000000000000000000e"),
         {}},
        {"count written out", bplist_of({"6f 10 00"}), {}},
        {"empty ASCII string", bplist_of({"50"}), str("")},
        {"empty ASCII string in a dictionary", bplist_of({"d1 01 02", "51 6b", "50"}), dict({{"k", str("")}})},
        {"one UTF-16 character", bplist_of({"61 00e9"}), str("\xc3\xa9")},
    });
}

// The platform checks every offset-table entry against the table's start
// before it parses, whether or not a reference reaches the entry.
TEST_F(Bplist, ReaderChecksEveryOffsetTableEntry) {
    expect_platform_readings({
        // [5] with a spare third entry of 200, past the table's start (12).
        {"unused entry past the offset table",
         unhex("62706c6973743030a1011005080ac8000000000000010100000000000000030000000000000000000000000000000c"),
         {}},
        {"unused entry inside the objects", [] {
             // The spare entry, 9, is the reference byte in the middle of the array at 8. It lies
             // between the header and the table at 12, which is all that is asked of an entry that
             // nothing refers to; it is not parsed as an object.
             bplist_layout layout;
             layout.objects = {unhex("a1 01"), unhex("10 05")};
             layout.offset_table = {8, 10, 9};
             return assemble_bplist(layout);
         }(), arr({i64(5)})},
        // Two entries at one integer, the unused string beside them leaving
        // room for both: read as the platform reads it.
        {"two entries at one object",
         unhex("62706c6973743030a2010310055a30313233343536373839080b0d0b00000000000001010000000000000004000000000000"
               "00000000000000000018"),
         arr({i64(5), i64(5)})},
    });
}

TEST_F(Bplist, ParsedBooleansAreTheSharedOnesAndNumbersKeepTheirKind) {
    // The four elements are true, false, the integer 0x1388 = 5000 and the real 1.5, in that
    // order.
    pl value = from_bplist(bplist_of({"a4 01 02 03 04", "09", "08", "11 1388", "23 3ff8000000000000"}));
    ASSERT_TRUE(value);
    CFArrayRef array = static_cast<CFArrayRef>(value.get());
    // Compares pointers, not values: code may test a boolean by identity with the shared
    // constants, and a fresh equal object would fail that.
    EXPECT_EQ(CFArrayGetValueAtIndex(array, 0), kCFBooleanTrue);
    EXPECT_EQ(CFArrayGetValueAtIndex(array, 1), kCFBooleanFalse);
    int32_t integer = 0;
    EXPECT_TRUE(CFNumberGetValue(static_cast<CFNumberRef>(CFArrayGetValueAtIndex(array, 2)), kCFNumberIntType,
                                 &integer));
    EXPECT_EQ(integer, 5000);
    // Callers can tell an integer from a real only if the reader keeps the kind, so both answers
    // are checked.
    EXPECT_FALSE(CFNumberIsFloatType(static_cast<CFNumberRef>(CFArrayGetValueAtIndex(array, 2))));
    EXPECT_TRUE(CFNumberIsFloatType(static_cast<CFNumberRef>(CFArrayGetValueAtIndex(array, 3))));
}

// A document of `depth` arrays, each holding the next; the innermost empty.
std::string nested_document(int depth) {
    bplist_layout layout;
    // Two bytes because the tests go to 513 objects, more than a single byte can count.
    layout.offset_size = 2;
    layout.ref_size = 2;
    // Array i refers to object i + 1, and the last object is a0. For a depth of 3 the objects are
    // a1 0001, a1 0002 and a0.
    for (int i = 0; i + 1 < depth; i++)
        layout.objects.push_back(unhex("a1") + big_endian(i + 1, 2));
    layout.objects.push_back(unhex("a0"));
    return assemble_bplist(layout);
}

// Takes the document by value, so the caller's good copy stays intact for the next row. The
// position counts from the trailer's start: 6 is the offset size, 7 the reference size.
std::string with_trailer_byte(std::string document, size_t at, uint8_t byte) {
    document[document.size() - 32 + at] = static_cast<char>(byte);
    return document;
}

// Overwrites one 8-byte trailer number in place; the length stays the same, so no other field
// moves.
std::string with_trailer_field(std::string document, size_t at, uint64_t value) {
    document.replace(document.size() - 32 + at, 8, big_endian(value, 8));
    return document;
}

TEST_F(Bplist, ReaderRefusesMalformedDocuments) {
    const std::string good = bplist_of({"a1 01", "51 78"});
    // Many rows are this document with one thing changed. Proving first that it parses ties their
    // refusal to the change.
    ASSERT_TRUE(from_bplist(good));
    // The text formats are padded with 40 spaces so that they are long enough for a header and a
    // trailer and cannot be refused for size alone. Of the two duplicate-key rows, the first names
    // one key object twice, while the second spells "k" once in ASCII and once in UTF-16, so keys
    // have to be compared by their text.
    struct {
        const char *name;
        std::string document;
    } cases[] = {
        {"empty", ""},
        {"header only", "bplist00"},
        {"other version", "bplist01" + good.substr(8)},
        {"XML", "<?xml version=\"1.0\"?><plist version=\"1.0\"><string>x</string></plist>" + std::string(40, ' ')},
        {"OpenStep", "{ ServerAddresses = (\"1.1.1.1\"); }" + std::string(40, ' ')},
        {"truncated by one byte", good.substr(0, good.size() - 1)},
        {"offset size 0", with_trailer_byte(good, 6, 0)},
        {"offset size 9", with_trailer_byte(good, 6, 9)},
        {"ref size 0", with_trailer_byte(good, 7, 0)},
        {"ref size 9", with_trailer_byte(good, 7, 9)},
        {"no objects", with_trailer_field(good, 8, 0)},
        {"absurd object count", with_trailer_field(good, 8, UINT64_MAX)},
        // Wide enough fields for the count to pass every width rule: only a
        // check made before multiplying sees that count times offset size
        // wraps round to the table's true size (8 bytes here).
        {"object count whose table size wraps", [] {
             bplist_layout layout;
             layout.objects = {unhex("09")};
             layout.offset_size = 8;
             layout.ref_size = 8;
             layout.override_count = true;
             // (2^61 + 1) * 8 is 2^64 + 8, which comes out as 8 in 64 bits: just the size of the
             // one real entry.
             layout.count = (uint64_t(1) << 61) + 1;
             return assemble_bplist(layout);
         }()},
        {"object count past the table", with_trailer_field(good, 8, 3)},
        {"top object out of range", with_trailer_field(good, 16, 2)},
        {"table offset inside the header", with_trailer_field(good, 24, 8)},
        {"table offset inside the trailer", with_trailer_field(good, 24, good.size() - 20)},
        {"table offset huge", with_trailer_field(good, 24, UINT64_MAX - 4)},
        {"offset before the objects", [] {
             bplist_layout layout;
             layout.objects = {unhex("09")};
             // Byte 2 lies inside the 8-byte header, so no object can start there.
             layout.forced_offsets = {{0, 2}};
             return assemble_bplist(layout);
         }()},
        {"offset into the offset table", [] {
             bplist_layout layout;
             layout.objects = {unhex("09")};
             // The single object fills byte 8, so the table starts at 9 and the entry points at
             // the table's own first byte.
             layout.forced_offsets = {{0, 9}};
             return assemble_bplist(layout);
         }()},
        {"ref out of range", bplist_of({"a1 02", "51 78"})},
        {"array containing itself", bplist_of({"a1 00"})},
        {"indirect cycle", bplist_of({"a1 01", "d1 02 00", "51 6b"})},
        {"dictionary key a number", bplist_of({"d1 01 01", "10 01"})},
        {"dictionary key an array", bplist_of({"d1 01 02", "a0", "09"})},
        {"duplicate key object", bplist_of({"d2 01 01 02 03", "51 6b", "09", "08"})},
        {"duplicate key text", bplist_of({"d2 01 02 03 03", "51 6b", "61 006b", "09"})},
        {"null", bplist_of({"00"})},
        {"fill byte", bplist_of({"0f"})},
        {"UID", bplist_of({"80 01"})},
        {"set", bplist_of({"c1 01", "09"})},
        {"ordered set", bplist_of({"b1 01", "09"})},
        {"marker 0x70", bplist_of({"71 61"})},
        {"marker 0xE0", bplist_of({"e0"})},
        {"marker 0xF0", bplist_of({"f0"})},
        {"32-byte integer", [] {
             bplist_layout layout;
             // Marker 15 announces 2^5 = 32 bytes. All of them are present, so the width is the
             // reason for refusal, not a lack of data.
             layout.objects = {unhex("15") + std::string(32, '\0')};
             return assemble_bplist(layout);
         }()},
        {"16-byte integer past 64 bits", bplist_of({"14 0000000000000000 8000000000000000"})},
        {"integer cut short", bplist_of({"13 0000"})},
        {"2-byte real", bplist_of({"21 0000"})},
        {"4-byte date", bplist_of({"32 00000000"})},
        {"real cut short", bplist_of({"23 3ff8"})},
        {"non-ASCII byte in ASCII string", bplist_of({"52 61e9"})},
        {"unpaired high surrogate", bplist_of({"62 d83c 0041"})},
        {"unpaired low surrogate", bplist_of({"61 df89"})},
        {"high surrogate at the end", bplist_of({"61 d83c"})},
        {"string longer than the document", bplist_of({"5f 10ff 61"})},
        {"count not an integer", bplist_of({"5f 2300 61"})},
        {"count as 16-byte integer", bplist_of({"5f 14 00000000000000000000000000000001 61"})},
        {"count as 32-byte integer", [] {
             bplist_layout layout;
             // The count is 1 and the character it promises is there; only the 32-byte width of
             // the count is at fault.
             layout.objects = {unhex("5f 15") + std::string(31, '\0') + unhex("01 61")};
             return assemble_bplist(layout);
         }()},
        {"negative 8-byte count", bplist_of({"4f 13 ffffffffffffffff 61"})},
        {"array count overflowing its size", bplist_of({"af 13 4000000000000000 01", "09"})},
        {"dictionary cut short", bplist_of({"d2 01 02", "51 6b"})},
        // The platform takes this one, its innermost array being empty;
        // the limit is ours (see the reader's list).
        {"nested 513 deep", nested_document(513)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        errno = 0;
        EXPECT_FALSE(from_bplist(c.document));
        // A single error code for all of these lets a caller tell a damaged document from other
        // failures by errno.
        EXPECT_EQ(errno, EINVAL);
    }
}

TEST_F(Bplist, ReaderAcceptsNestingUpToTheLimit) {
    // The counterpart of the 513 row above: together they fix the limit at exactly 512 arrays.
    pl value = from_bplist(nested_document(512));
    ASSERT_TRUE(value);
    EXPECT_TRUE(CFEqual(value.get(), nested_arrays(512).get()));
}

// Forty arrays, each holding the next one twice: 2^40 leaves as a tree,
// 41 values when shared.
TEST_F(Bplist, SharedObjectsAreBuiltOnceAndStaySharedThroughAWrite) {
    bplist_layout layout;
    // Array i names object i + 1 twice. Array 39 names object 40, the string, which is added after
    // the loop.
    for (int i = 0; i < 40; i++)
        layout.objects.push_back(unhex("a2") + big_endian(i + 1, 1) + big_endian(i + 1, 1));
    layout.objects.push_back(unhex("51 78"));
    std::string document = assemble_bplist(layout);
    // Taken just before parsing, so the difference counts the 40 arrays and the string. It also
    // shows that parsing leaves no temporary value behind.
    CFIndex before = ovrik_cf_live_values();
    pl value = from_bplist(document);
    ASSERT_TRUE(value);
    EXPECT_EQ(ovrik_cf_live_values() - before, 41);
    std::string again = to_bplist(value);
    // An equal size means that the writer kept the sharing; writing out each occurrence would
    // double the output at each of the 40 levels.
    EXPECT_EQ(again.size(), document.size());
    pl copy = from_bplist(again);
    ASSERT_TRUE(copy);
    EXPECT_TRUE(CFEqual(value.get(), copy.get())) << "two shared values compare in linear time";
}

// Objects laid over each other: 150 indices point at offsets 4 bytes apart
// inside one run of "af 11 c1 c2", each reading as an array of 49602
// references into that same run. Built as a tree of values this would take
// some 60 MB from a 50 kB document; the reader must refuse it.
TEST_F(Bplist, OverlappingObjectsCannotMultiplyTheWork) {
    // The elements are 0xc1c2 = 49602 because the run's own bytes c1 c2 serve as each array's
    // count. Together the 150 arrays claim 7,440,300 references, which at 8 bytes a pointer is the
    // 60 MB mentioned above.
    const int arrays = 150;
    const size_t elements = 0xc1c2;
    std::string top = unhex("af 10") + big_endian(arrays, 1);
    // The top array refers to objects 20 to 169, the indices given to the overlapping arrays
    // below.
    for (int i = 0; i < arrays; i++)
        top += big_endian(20 + i, 1);
    std::string run;
    // The last array starts 4 * 149 = 596 bytes into the run and needs 4 + 49602 bytes from there.
    // The run is made at least that long, so no array is refused merely for being cut short.
    while (run.size() < 4 + elements + 4 * arrays)
        run += unhex("af 11 c1 c2");
    bplist_layout layout;
    layout.objects = {top, unhex("08"), run};
    layout.offset_size = 4;
    uint64_t false_offset = 8 + top.size();
    uint64_t run_offset = false_offset + 1;
    // The references are the run's bytes af, 11, c1 and c2, that is 175, 17, 193 and 194. A table
    // of 0xc3 = 195 entries puts them all in range, and none falls within 20 to 169, so each one
    // reaches the boolean. That leaves no bad index or cycle for the reader to refuse the document
    // by.
    layout.offset_table.assign(0xc3, false_offset);
    layout.offset_table[0] = 8;
    for (int i = 0; i < arrays; i++)
        layout.offset_table[20 + i] = run_offset + 4 * i;
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(from_bplist(assemble_bplist(layout)));
    // A refusal that came only after building the arrays would also return nothing, so the time is
    // bounded as well.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST_F(Bplist, CallsReportThroughTheirResultAndSlots) {
    pl data = bytes_value(to_bplist(i32(1)));
    CFPropertyListFormat format = 0;
    // Starts as a non-null dummy so that the check below proves the call wrote null into the slot.
    // It is set again before the failing call, which has to clear the slot too.
    CFErrorRef error = reinterpret_cast<CFErrorRef>(1);
    pl value = pl::adopt(CFPropertyListCreateWithData(kCFAllocatorDefault, static_cast<CFDataRef>(data.get()),
                                                      kCFPropertyListImmutable, &format, &error));
    EXPECT_TRUE(value);
    EXPECT_EQ(format, kCFPropertyListBinaryFormat_v1_0);
    EXPECT_EQ(error, nullptr);
    error = reinterpret_cast<CFErrorRef>(1);
    EXPECT_EQ(CFPropertyListCreateWithData(kCFAllocatorDefault, static_cast<CFDataRef>(data.get()), 1, nullptr, &error),
              nullptr)
        << "mutable results are not offered";
    EXPECT_EQ(error, nullptr);
    // `value` is a number, and the cast only satisfies the compiler; the call has to look at the
    // object's real type before reading bytes from it. Both slots are null here, so they must be
    // optional.
    EXPECT_EQ(CFPropertyListCreateWithData(kCFAllocatorDefault, static_cast<CFDataRef>(value.get()),
                                           kCFPropertyListImmutable, nullptr, nullptr),
              nullptr)
        << "not a data value";
}

TEST_F(Bplist, XmlFormIsTheStandardDocument) {
    // Each entry exercises one formatting rule. The carriage return must become &#13;, because an
    // XML parser turns a literal one into a newline. The 59 data bytes are 57 + 2: 57 bytes fill a
    // base64 line of 76 characters, and the other two give the padded line //8=. The date 0 is the
    // start of 2001, the epoch of CFAbsoluteTime.
    pl value = dict({{"ServerAddresses", arr({str("1.1.1.1")})},
                     {"Note", str("a<b & c>d\r")},
                     {"Empty", arr({})},
                     {"Flags", dict({{"On", boolean(true)}, {"Off", boolean(false)}})},
                     {"Numbers", arr({i32(-5000), real(0.1), real(5000.0)})},
                     {"Blob", bytes_value(std::string(59, '\xff'))},
                     {"When", date(0)}});
    // An exact comparison, so it also fixes the order of the keys, which is that of insertion, the
    // tab indentation, and the short forms 0.1 and 5000 for reals.
    EXPECT_EQ(to_xml(value),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
              "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
              "<plist version=\"1.0\">\n"
              "<dict>\n"
              "\t<key>ServerAddresses</key>\n"
              "\t<array>\n"
              "\t\t<string>1.1.1.1</string>\n"
              "\t</array>\n"
              "\t<key>Note</key>\n"
              "\t<string>a&lt;b &amp; c&gt;d&#13;</string>\n"
              "\t<key>Empty</key>\n"
              "\t<array/>\n"
              "\t<key>Flags</key>\n"
              "\t<dict>\n"
              "\t\t<key>On</key>\n"
              "\t\t<true/>\n"
              "\t\t<key>Off</key>\n"
              "\t\t<false/>\n"
              "\t</dict>\n"
              "\t<key>Numbers</key>\n"
              "\t<array>\n"
              "\t\t<integer>-5000</integer>\n"
              "\t\t<real>0.1</real>\n"
              "\t\t<real>5000</real>\n"
              "\t</array>\n"
              "\t<key>Blob</key>\n"
              "\t<data>\n"
              "\t////////////////////////////////////////////////////////////////////////////\n"
              "\t//8=\n"
              "\t</data>\n"
              "\t<key>When</key>\n"
              "\t<date>2001-01-01T00:00:00Z</date>\n"
              "</dict>\n"
              "</plist>\n");
}

TEST_F(Bplist, XmlFormRefusesWhatItCannotCarry) {
    // XML 1.0 has no way to write most control characters, U+FFFE or U+FFFF, not even as a
    // character reference, and keys are held to this as strings are. Dates need a four-digit year:
    // year 1 begins 63113904000 seconds before 2001, so -63200000000 falls just ahead of it.
    struct {
        const char *name;
        pl value;
    } cases[] = {
        {"control character", str("a\x01")},
        {"U+FFFE", str("\xef\xbf\xbe")},
        {"U+FFFF after text", str("ok \xef\xbf\xbf")},
        {"key with a control character", dict({{"\x1b", i32(1)}})},
        {"date before year 1", date(-63200000000.0)},
        {"date after year 9999", date(253402300800.0)},
        {"NaN date", date(NAN)},
        {"nesting past the limit", nested_arrays(513)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.value);
        EXPECT_EQ(to_xml(c.value), "");
    }
    // 31622400 seconds are 366 days, the length of the leap year 2000, so this is its first
    // moment. A negative date is therefore no reason to refuse.
    EXPECT_NE(to_xml(date(-31622400.0)), "") << "year 2000 is fine";
    EXPECT_NE(to_xml(str("\xef\xbf\xbd\x7f")), "") << "U+FFFD and DEL are XML characters";
}

// Text has no way to share, so a small shared value can stand for an
// enormous document; the XML writer gives up instead (at 64 MiB).
TEST_F(Bplist, XmlFormOfSharedValuesIsBounded) {
    bplist_layout layout;
    // Twenty-four doublings give 2^24 copies of a 100-character string, about 1.7 billion
    // characters of text, from a value of only 25 objects.
    for (int i = 0; i < 24; i++)
        layout.objects.push_back(unhex("a2") + big_endian(i + 1, 1) + big_endian(i + 1, 1));
    layout.objects.push_back(unhex("5f 10 64") + std::string(100, 'x'));
    pl value = from_bplist(assemble_bplist(layout));
    ASSERT_TRUE(value);
    // An empty result is the writer's refusal; a cut-off document would be worse than none.
    EXPECT_EQ(to_xml(value), "");
}

// The fuzzing corpus, replayed on every run: no input may crash the reader
// or leak, and whatever parses must survive a write and a read.
TEST_F(Bplist, SeedCorpusReplays) {
    DIR *directory = opendir(OVRIK_BPLIST_CORPUS_DIR);
    ASSERT_NE(directory, nullptr) << OVRIK_BPLIST_CORPUS_DIR;
    int files = 0, parsed = 0;
    while (dirent *entry = readdir(directory)) {
        // Skips the entries "." and ".." along with hidden files, none of which is a seed.
        if (entry->d_name[0] == '.')
            continue;
        std::ifstream file(std::string(OVRIK_BPLIST_CORPUS_DIR) + "/" + entry->d_name, std::ios::binary);
        std::stringstream content;
        content << file.rdbuf();
        SCOPED_TRACE(entry->d_name);
        files++;
        pl value = from_bplist(content.str());
        // A seed that does not parse is a valid outcome, since the corpus holds damaged documents
        // too; it counts as a file but not as parsed.
        if (!value)
            continue;
        parsed++;
        pl again = from_bplist(to_bplist(value));
        ASSERT_TRUE(again);
        // Used in place of CFEqual because a seed may hold a NaN date, which equals nothing, not
        // even its own copy.
        EXPECT_TRUE(same_after_round_trip(value.get(), again.get()));
    }
    closedir(directory);
    // Without these two counts an empty directory, or a reader that refused every seed, would let
    // the test pass with nothing checked.
    EXPECT_GT(files, 10);
    EXPECT_GT(parsed, 10);
}

} // namespace
