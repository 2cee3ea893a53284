// Text from a run (its messages, its output) shown safely: it may hold any
// bytes, and neither a JSON reader nor a terminal or log viewer may be
// misled by them.
#pragma once

#include <stddef.h>

#include <string>

// Appends TEXT as a JSON string, quotes included: control characters
// escaped, valid UTF-8 kept, each byte of invalid UTF-8 as U+FFFD.
void append_json_string(std::string *out, const char *text, size_t length);
void append_json_string(std::string *out, const char *text);

// Appends TEXT for a text line: printable UTF-8 kept; control characters
// (C0, DEL, C1), backslashes and invalid bytes as \xNN or \u escapes, so a
// line stays one line and no escape sequence reaches a terminal.
void append_escaped_text(std::string *out, const char *text, size_t length);
void append_escaped_text(std::string *out, const char *text);
