// UTF-8 and UTF-16 conversions for the string values and the serialisers.
// Strict: overlong forms, surrogate code points in UTF-8, values above
// U+10FFFF and unpaired UTF-16 surrogates are all invalid.
#pragma once

#include <stddef.h>
#include <stdint.h>

// How many bytes from the start of `bytes` are ASCII (below 0x80).
size_t ascii_run(const uint8_t *bytes, size_t length);

// True when `bytes` is valid UTF-8; fills the number of UTF-16 code units
// the text needs and whether it is plain ASCII.
bool utf8_measure(const uint8_t *bytes, size_t length, size_t *utf16_units, bool *ascii);

// Decodes the code point at bytes[*position] of text already known to be
// valid UTF-8, and moves *position past it.
uint32_t utf8_next(const uint8_t *bytes, size_t *position);

// Measures big-endian UTF-16: true when every surrogate is paired; fills the
// UTF-8 length of the text.
bool utf16be_measure(const uint8_t *units, size_t unit_count, size_t *utf8_length);

// Writes the UTF-8 form of UTF-16BE text that utf16be_measure accepted into
// `out`, which has room for the length it reported.
void utf16be_to_utf8(const uint8_t *units, size_t unit_count, uint8_t *out);
