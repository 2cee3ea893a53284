// Strict UTF-8 and UTF-16 handling for string values.
#include "platform/linux/cf_unicode.h"

#include <string.h>

namespace {

bool is_continuation(uint8_t byte) { return (byte & 0xC0) == 0x80; }

// Length of the sequence that starts with `lead` and the lowest and highest
// allowed second byte, which rule out overlong forms, surrogates and values
// beyond U+10FFFF. Zero for a byte that cannot start a sequence.
size_t sequence_shape(uint8_t lead, uint8_t *low, uint8_t *high) {
    *low = 0x80;
    *high = 0xBF;
    // C0 and C1 are left out because they could only start overlong forms of values below 0x80,
    // such as C0 80 for U+0000.
    if (lead >= 0xC2 && lead <= 0xDF)
        return 2;
    if (lead >= 0xE0 && lead <= 0xEF) {
        // E0 A0 80 is U+0800, the first value that needs three bytes. ED 9F BF is U+D7FF, the last
        // before the surrogates.
        if (lead == 0xE0)
            *low = 0xA0;
        if (lead == 0xED)
            *high = 0x9F;
        return 3;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        // F0 90 80 80 is U+10000, the first value that needs four bytes, and F4 8F BF BF is
        // U+10FFFF, the last one allowed.
        if (lead == 0xF0)
            *low = 0x90;
        if (lead == 0xF4)
            *high = 0x8F;
        return 4;
    }
    return 0;
}

uint16_t unit_at(const uint8_t *units, size_t index) {
    // Built from single bytes, so neither alignment nor the host's byte order matters: 20 AC gives
    // 0x20AC.
    return static_cast<uint16_t>(units[2 * index] << 8 | units[2 * index + 1]);
}

size_t utf8_length_of(uint32_t code_point) {
    if (code_point < 0x80)
        return 1;
    if (code_point < 0x800)
        return 2;
    return code_point < 0x10000 ? 3 : 4;
}

// The thresholds must match those of utf8_length_of: the output buffer is sized from that count,
// and nothing here checks for room.
uint8_t *put_utf8(uint8_t *out, uint32_t code_point) {
    if (code_point < 0x80) {
        *out++ = static_cast<uint8_t>(code_point);
    } else if (code_point < 0x800) {
        *out++ = static_cast<uint8_t>(0xC0 | code_point >> 6);
        *out++ = static_cast<uint8_t>(0x80 | (code_point & 0x3F));
    } else if (code_point < 0x10000) {
        *out++ = static_cast<uint8_t>(0xE0 | code_point >> 12);
        *out++ = static_cast<uint8_t>(0x80 | (code_point >> 6 & 0x3F));
        *out++ = static_cast<uint8_t>(0x80 | (code_point & 0x3F));
    } else {
        *out++ = static_cast<uint8_t>(0xF0 | code_point >> 18);
        *out++ = static_cast<uint8_t>(0x80 | (code_point >> 12 & 0x3F));
        *out++ = static_cast<uint8_t>(0x80 | (code_point >> 6 & 0x3F));
        *out++ = static_cast<uint8_t>(0x80 | (code_point & 0x3F));
    }
    return out;
}

// Decodes the code point of the unit at *index (a pair counts as one) and
// moves past it; false for an unpaired surrogate.
bool next_utf16(const uint8_t *units, size_t unit_count, size_t *index, uint32_t *code_point) {
    uint16_t unit = unit_at(units, *index);
    (*index)++;
    if (unit < 0xD800 || unit > 0xDFFF) {
        *code_point = unit;
        return true;
    }
    // Fails on a low surrogate that comes first, or on a high one with no unit after it. *index
    // already points at the following unit here.
    if (unit > 0xDBFF || *index >= unit_count)
        return false;
    // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    uint16_t low = unit_at(units, *index);
    if (low < 0xDC00 || low > 0xDFFF)
        return false;
    (*index)++;
    *code_point = 0x10000 + ((uint32_t(unit) - 0xD800) << 10) + (uint32_t(low) - 0xDC00);
    return true;
}

} // namespace

size_t ascii_run(const uint8_t *bytes, size_t length) {
    size_t i = 0;
    for (; length - i >= 8; i += 8) {
        uint64_t word;
        // Copied rather than read through a cast pointer, since `bytes` may have any alignment.
        memcpy(&word, bytes + i, sizeof word);
        // Tests the top bit of all eight bytes at once, so the byte order of the word is
        // irrelevant.
        if (word & 0x8080808080808080ull)
            break;
    }
    // Finishes a tail shorter than eight bytes, or finds the exact stop inside the word that broke
    // the loop.
    while (i < length && bytes[i] < 0x80)
        i++;
    return i;
}

// The outputs are written only on success; after false they still hold whatever the caller had
// there.
bool utf8_measure(const uint8_t *bytes, size_t length, size_t *utf16_units, bool *ascii) {
    size_t units = 0;
    bool only_ascii = true;
    size_t i = 0;
    while (i < length) {
        // Nearly every text is ASCII: take it eight bytes at a step.
        size_t run = ascii_run(bytes + i, length - i);
        i += run;
        units += run;
        if (i == length)
            break;
        uint8_t lead = bytes[i];
        only_ascii = false;
        uint8_t low, high;
        size_t size = sequence_shape(lead, &low, &high);
        // The order matters: the length test must come before bytes[i + 1] is read, or a sequence
        // cut off at the end would be read past the buffer.
        if (size == 0 || length - i < size || bytes[i + 1] < low || bytes[i + 1] > high)
            return false;
        for (size_t k = 2; k < size; k++)
            if (!is_continuation(bytes[i + k]))
                return false;
        // Four-byte sequences are the values from U+10000 up, which take a surrogate pair. 61 E2
        // 82 AC F0 9F 98 80 counts 1 + 1 + 2 = 4 units.
        units += size == 4 ? 2 : 1;
        i += size;
    }
    *utf16_units = units;
    *ascii = only_ascii;
    return true;
}

uint32_t utf8_next(const uint8_t *bytes, size_t *position) {
    size_t i = *position;
    uint32_t lead = bytes[i];
    if (lead < 0x80) {
        *position = i + 1;
        return lead;
    }
    size_t size = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    // The shift leaves the payload bits of the lead: 0x1F, 0x0F or 0x07 for two, three or four
    // bytes. E2 82 AC starts as 2, becomes 0x82, then 0x20AC.
    uint32_t code_point = lead & (0x7F >> size);
    for (size_t k = 1; k < size; k++)
        code_point = code_point << 6 | (bytes[i + k] & 0x3F);
    *position = i + size;
    return code_point;
}

bool utf16be_measure(const uint8_t *units, size_t unit_count, size_t *utf8_length) {
    size_t length = 0;
    size_t index = 0;
    while (index < unit_count) {
        uint32_t code_point;
        if (!next_utf16(units, unit_count, &index, &code_point))
            return false;
        // A surrogate pair arrives as one code point and adds four bytes, not three for each half.
        length += utf8_length_of(code_point);
    }
    *utf8_length = length;
    return true;
}

void utf16be_to_utf8(const uint8_t *units, size_t unit_count, uint8_t *out) {
    size_t index = 0;
    while (index < unit_count) {
        uint32_t code_point = 0;
        // The result can be ignored because utf16be_measure has already accepted the same units
        // through this function.
        next_utf16(units, unit_count, &index, &code_point);
        out = put_utf8(out, code_point);
    }
}
