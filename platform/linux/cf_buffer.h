// A growable byte buffer for the serialisers and the string formatter.
// Appends never fail loudly: the first failed growth marks the buffer
// failed, later appends do nothing, and the owner checks once at the end.
#pragma once

#include "platform/linux/corefoundation.h"

#include <stddef.h>
#include <stdint.h>

struct cf_buffer {
    uint8_t *bytes;
    size_t length;
    size_t capacity;
    // Growth beyond this many bytes fails, for output whose size the input
    // does not bound (text forms of shared values).
    size_t limit;
    bool failed;
};

// An empty buffer that may grow to `limit` bytes.
cf_buffer cf_buffer_make(size_t limit);
void cf_buffer_free(cf_buffer *buffer);
// Room for `extra` more bytes; false (and the buffer failed) when that
// cannot be had.
bool cf_buffer_reserve(cf_buffer *buffer, size_t extra);
void cf_buffer_append(cf_buffer *buffer, const void *bytes, size_t length);
void cf_buffer_append_byte(cf_buffer *buffer, uint8_t byte);
void cf_buffer_append_text(cf_buffer *buffer, const char *text);
// Appends `size` bytes of `value`, most significant first.
void cf_buffer_append_be(cf_buffer *buffer, uint64_t value, unsigned size);
// The content as a data value, or none when the buffer failed or memory is
// short. The buffer is freed either way.
CFDataRef cf_buffer_finish_data(cf_buffer *buffer);
