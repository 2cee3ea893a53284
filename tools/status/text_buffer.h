// A growable text that remembers a failed allocation, so that a report can
// be built with plain appends and checked once, before it is written.
#pragma once

#include <stddef.h>

struct text_buffer {
    char *data = nullptr;
    size_t length = 0;
    size_t capacity = 0;
    // Set by the first append that could not grow the buffer; every later
    // append is then ignored, and the text is not to be used.
    bool out_of_memory = false;
};

void append_bytes(text_buffer *text, const char *bytes, size_t length);
void append_text(text_buffer *text, const char *zero_terminated);
// Cuts the text back to LENGTH bytes, which must not exceed its length.
void truncate_text(text_buffer *text, size_t length);
void release_text(text_buffer *text);
