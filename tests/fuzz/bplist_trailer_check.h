// The layout rule that CoreFoundation's reader holds a binary property list
// to, beyond what each object says: the offset integers must be wide enough
// to reach the offset table's own start, the object references wide enough
// to hold the object count, and the offset table must end exactly where the
// 32-byte trailer begins. Python's plistlib accepts documents that break
// it. Our reader refuses them, but a fault that our reader and writer share
// would pass a round trip through it; this check states the rule apart from
// both. The fuzz targets, the unit tests' serialising helper and plist_echo
// hold the documents our writer produces to it.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

// The fewest bytes (1 to 8) that hold `value` as an unsigned integer.
inline unsigned bplist_bytes_needed(uint64_t value) {
    unsigned bytes = 1;
    while (bytes < 8 && value >> (8 * bytes))
        bytes++;
    return bytes;
}

// Returns nullptr when the `length` bytes at `bytes` are laid out by the
// rule, else which part of it they break.
inline const char *bplist_trailer_fault(const uint8_t *bytes, size_t length) {
    constexpr size_t trailer_size = 32;
    if (length < 8 + trailer_size || memcmp(bytes, "bplist00", 8) != 0)
        return "no bplist00 header, or no room for a trailer";
    const uint8_t *trailer = bytes + length - trailer_size;
    auto field = [trailer](size_t at) {
        uint64_t value = 0;
        for (size_t i = 0; i < 8; i++)
            value = value << 8 | trailer[at + i];
        return value;
    };
    unsigned offset_size = trailer[6], ref_size = trailer[7];
    uint64_t count = field(8), table_offset = field(24);
    if (offset_size < 1 || offset_size > 8 || ref_size < 1 || ref_size > 8)
        return "an integer size outside 1 to 8 bytes";
    if (offset_size < bplist_bytes_needed(table_offset))
        return "offsets too narrow to reach the offset table's start";
    if (ref_size < bplist_bytes_needed(count))
        return "references too narrow to hold the object count";
    const char *misfit = "length is not the table's start + objects * offset size + 32";
    if (table_offset > length - trailer_size)
        return misfit;
    uint64_t table_space = length - trailer_size - table_offset;
    if (count > table_space / offset_size || count * offset_size != table_space)
        return misfit;
    return nullptr;
}
