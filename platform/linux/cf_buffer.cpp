// Growable byte buffer with a sticky failure flag.
#include "platform/linux/cf_buffer.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

// Growth happens in one place, cf_buffer_reserve, which the append functions call before they
// write. Once it sets `failed` it refuses further requests, so a caller can chain appends and test
// the flag once. Length never exceeds capacity or limit.
cf_buffer cf_buffer_make(size_t limit) { return cf_buffer{nullptr, 0, 0, limit, false}; }

void cf_buffer_free(cf_buffer *buffer) {
    free(buffer->bytes);
    // `failed` and `limit` survive, so a failed buffer stays failed after being freed.
    buffer->bytes = nullptr;
    buffer->length = buffer->capacity = 0;
}

bool cf_buffer_reserve(cf_buffer *buffer, size_t extra) {
    if (buffer->failed)
        return false;
    if (extra <= buffer->capacity - buffer->length)
        return true;
    // Subtracting avoids the wrap that length + extra could suffer; past this check the sum below
    // is at most `limit`.
    if (extra > buffer->limit - buffer->length) {
        buffer->failed = true;
        errno = EFBIG;
        return false;
    }
    size_t needed = buffer->length + extra;
    size_t capacity = buffer->capacity ? buffer->capacity : 256;
    // Doubling stops at the limit: with limit 1000, 256 becomes 512, then 1000.
    while (capacity < needed)
        capacity = capacity > buffer->limit / 2 ? buffer->limit : capacity * 2;
    uint8_t *bytes = static_cast<uint8_t *>(realloc(buffer->bytes, capacity));
    // The old block still belongs to the buffer, for cf_buffer_free to release.
    if (!bytes) {
        buffer->failed = true;
        errno = ENOMEM;
        return false;
    }
    buffer->bytes = bytes;
    buffer->capacity = capacity;
    return true;
}

void cf_buffer_append(cf_buffer *buffer, const void *bytes, size_t length) {
    if (length == 0 || !cf_buffer_reserve(buffer, length))
        return;
    memcpy(buffer->bytes + buffer->length, bytes, length);
    buffer->length += length;
}

void cf_buffer_append_byte(cf_buffer *buffer, uint8_t byte) {
    if (!cf_buffer_reserve(buffer, 1))
        return;
    buffer->bytes[buffer->length++] = byte;
}

void cf_buffer_append_text(cf_buffer *buffer, const char *text) { cf_buffer_append(buffer, text, strlen(text)); }

void cf_buffer_append_be(cf_buffer *buffer, uint64_t value, unsigned size) {
    if (!cf_buffer_reserve(buffer, size))
        return;
    // Value 0x1234 with size 2 gives 0x12, 0x34; higher bytes are dropped. `size` must not exceed
    // 8, the width of `value`.
    for (unsigned i = 0; i < size; i++)
        buffer->bytes[buffer->length++] = static_cast<uint8_t>(value >> (8 * (size - 1 - i)));
}

CFDataRef cf_buffer_finish_data(cf_buffer *buffer) {
    CFDataRef data = nullptr;
    if (!buffer->failed)
        data = CFDataCreate(kCFAllocatorDefault, buffer->bytes, static_cast<CFIndex>(buffer->length));
    cf_buffer_free(buffer);
    return data;
}
