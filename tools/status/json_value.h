// Property-list values as JSON text, for people and for programs alike.
#pragma once

#include <stddef.h>

#include "platform/frameworks.h"
#include "tools/status/text_buffer.h"

// Shown in place of a value whose rendering would pass the limits below.
constexpr const char VALUE_TOO_LARGE[] = "(value too large to show)";

// Who reads the rendering. Programs get null where a value cannot be
// shown; people get a sentence in its place.
enum class rendering { for_programs, for_people };

// Appends VALUE as compact JSON: dictionaries as objects with their keys in
// byte order (a dictionary with a key that is not a string, which only a
// crafted property list holds, as an array of [key, value] pairs in the
// order of the keys' renderings, so that no two keys merge), arrays as
// arrays, strings as strings with every code unit (U+0000 and unpaired
// surrogates as \u escapes), integers and reals as numbers (a real that is
// not finite as null), booleans as true or false, data as a base64 string,
// dates in the years 1 to 9999 as ISO 8601 UTC strings (any other date as
// null, or for people as a string saying so), anything else as null. A parsed value may share one object among many
// references, so its rendering could be far larger than the file it came
// from: a value of more than 65536 objects, nested more than 64 deep or
// longer than 4 MiB of text is shown as the string VALUE_TOO_LARGE instead.
void append_json_value(text_buffer *out, CFTypeRef value, rendering style);

// Appends UTF-8 text as a JSON string, escaping quotes, backslashes and
// every control character, so that the result is safe on a terminal too.
// A surrogate in its three-byte form becomes its \u escape; any other byte
// that is not UTF-8 becomes U+FFFD, so the result is always valid JSON.
void append_json_string(text_buffer *out, const char *utf8, size_t length);
