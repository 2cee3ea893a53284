/*
 * Grows one heap block by doubling, so that many small appends need few reallocations. Every
 * append passes through reserve, which also makes a failed allocation stick until release_text
 * resets the buffer.
 */
#include "tools/status/text_buffer.h"

#include <stdlib.h>
#include <string.h>

namespace {

bool reserve(text_buffer *text, size_t extra) {
    if (text->out_of_memory)
        return false;
    if (extra <= text->capacity - text->length)
        return true;
    // With 250 of 256 bytes used, 10 more need 260, so the capacity becomes 512.
    size_t wanted = text->length + extra;
    size_t capacity = text->capacity < 256 ? 256 : text->capacity;
    while (capacity < wanted)
        capacity *= 2;
    char *grown = static_cast<char *>(realloc(text->data, capacity));
    if (grown == nullptr) {
        // A failed realloc leaves the old block in place, still owned by text->data for
        // release_text to free.
        text->out_of_memory = true;
        return false;
    }
    text->data = grown;
    text->capacity = capacity;
    return true;
}

} // namespace

void append_bytes(text_buffer *text, const char *bytes, size_t length) {
    if (length == 0 || !reserve(text, length))
        return;
    memcpy(text->data + text->length, bytes, length);
    text->length += length;
}

void append_text(text_buffer *text, const char *zero_terminated) {
    append_bytes(text, zero_terminated, strlen(zero_terminated));
}

void truncate_text(text_buffer *text, size_t length) {
    if (length < text->length)
        text->length = length;
}

void release_text(text_buffer *text) {
    free(text->data);
    *text = text_buffer{};
}
