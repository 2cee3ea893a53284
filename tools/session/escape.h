// Text from a run (its messages, its output) shown safely: it may hold any
// bytes, and neither a JSON reader nor a terminal or log viewer may be
// misled by them.
#pragma once

#include <stddef.h>

#include <string>

// Appends TEXT as a JSON string, quotes included: C0 and C1 controls, DEL,
// U+2028, U+2029 and the bidirectional controls escaped as \uXXXX (or \n,
// \r, \t, \", \\), other valid UTF-8 kept, each byte of invalid UTF-8 as
// \ufffd.
void append_json_string(std::string *out, const char *text, size_t length);
void append_json_string(std::string *out, const char *text);

// Appends TEXT for a text line: printable UTF-8 kept; C0 controls, DEL and
// invalid bytes as \xNN, a backslash doubled; C1 controls, U+2028, U+2029
// and the bidirectional controls as \uXXXX; so a line stays
// one line, reads in the order it was written, and no escape sequence
// reaches a terminal.
void append_escaped_text(std::string *out, const char *text, size_t length);
void append_escaped_text(std::string *out, const char *text);
