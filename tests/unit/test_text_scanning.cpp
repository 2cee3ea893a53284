// Texts are scanned for ASCII eight bytes at a step; a byte that the step
// misses, or one it reads past the end, must show up here whatever its
// position relative to the eight-byte words.
#include <string>

#include "cf_test_values.h"
#include "platform/linux/cf_unicode.h"

namespace {

const uint8_t *bytes_of(const std::string &text) { return reinterpret_cast<const uint8_t *>(text.data()); }

TEST(TextScanning, EveryNonAsciiByteIsSeenWhereverItStands) {
    struct {
        const char *name;
        const char *tail;       // follows the ASCII prefix
        bool valid;
        size_t utf16_units;     // of the tail
    } tails[] = {
        {"nothing", "", true, 0},
        {"two-byte character", "\xc3\xa9", true, 1},
        {"four-byte character", "\xf0\x9f\x98\x80", true, 2},
        {"character then ASCII", "\xc3\xa9xyzxyzxyz", true, 10},
        {"lone continuation", "\x80", false, 0},
        {"truncated three-byte", "\xe2\x82", false, 0},
        {"overlong", "\xc0\xaf", false, 0},
        {"byte FF", "\xff", false, 0},
    };
    for (const auto &tail : tails) {
        // Prefixes around one and two words, so the byte falls at each offset.
        for (size_t prefix = 0; prefix <= 17; prefix++) {
            SCOPED_TRACE(std::string(tail.name) + " after " + std::to_string(prefix) + " ASCII bytes");
            std::string text = std::string(prefix, 'a') + tail.tail;
            bool has_non_ascii = *tail.tail != '\0';
            EXPECT_EQ(ascii_run(bytes_of(text), text.size()), has_non_ascii ? prefix : text.size());
            size_t units = 0;
            bool ascii = false;
            ASSERT_EQ(utf8_measure(bytes_of(text), text.size(), &units, &ascii), tail.valid);
            if (tail.valid) {
                EXPECT_EQ(units, prefix + tail.utf16_units);
                EXPECT_EQ(ascii, !has_non_ascii);
            }
        }
    }
}

// Only the given length is scanned: a high byte just past it changes nothing.
TEST(TextScanning, StopsAtTheGivenLength) {
    std::string text = std::string(16, 'a') + "\xff";
    for (size_t length = 0; length <= 16; length++) {
        EXPECT_EQ(ascii_run(bytes_of(text), length), length);
        size_t units = 0;
        bool ascii = false;
        EXPECT_TRUE(utf8_measure(bytes_of(text), length, &units, &ascii)) << length;
        EXPECT_EQ(units, length);
    }
}

// A 20-character ASCII string object: marker 0x5F, then its count as a
// one-byte integer object (0x10 0x14), then the bytes, in hexadecimal.
std::string ascii_string_object(const std::string &text) {
    std::string hex = "5F 10 14";
    for (char c : text) {
        char byte[4];
        snprintf(byte, sizeof byte, " %02X", static_cast<unsigned char>(c));
        hex += byte;
    }
    return hex;
}

// The reader refuses an ASCII string object holding a high byte, at any
// position of a long string, and takes the same string without it.
TEST_F(cf_values_test, ReaderRefusesHighBytesInAsciiStringsAtAnyPosition) {
    const std::string plain(20, 'a');
    pl parsed = from_bplist(bplist_of({ascii_string_object(plain).c_str()}));
    ASSERT_TRUE(parsed);
    EXPECT_TRUE(CFEqual(parsed.get(), str(plain.c_str()).get()));
    for (size_t position = 0; position < plain.size(); position++) {
        std::string text = plain;
        text[position] = '\xe9';
        EXPECT_FALSE(from_bplist(bplist_of({ascii_string_object(text).c_str()}))) << "high byte at " << position;
    }
}

} // namespace
