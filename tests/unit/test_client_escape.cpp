// The session program shows whatever a run wrote; neither its JSON lines nor
// its text lines may be broken or turned into terminal controls by it.
#include <string>

#include <gtest/gtest.h>

#include "tools/session/escape.h"

namespace {

// Characters that a decoder accepts but a reader is misled by: a C1 CSI,
// the line and paragraph separators, and the bidirectional controls that
// reorder what a reader sees. Both kinds of line show them as \uXXXX.
struct invisible_case {
    std::string raw, escaped;
};
const invisible_case INVISIBLE[] = {
    {"x\xc2\x9b" "2J", "x\\u009b2J"},
    {"\xc2\x80\xc2\x9f", "\\u0080\\u009f"},
    {"a\xe2\x80\xa8" "b\xe2\x80\xa9", "a\\u2028b\\u2029"},
    {"\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad\xe2\x80\xae", "\\u202a\\u202b\\u202c\\u202d\\u202e"},
    {"\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9", "\\u2066\\u2067\\u2068\\u2069"},
    {"\xe2\x80\x8e\xe2\x80\x8f\xd8\x9c", "\\u200e\\u200f\\u061c"},
    // Their neighbours stay as they are.
    {"\xc2\xa0\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa", "\xc2\xa0\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa"},
};

TEST(SessionEscape, InvisibleControlsAreEscapedInBothModes) {
    for (const invisible_case &c : INVISIBLE) {
        SCOPED_TRACE(c.escaped);
        std::string json, text;
        append_json_string(&json, c.raw.data(), c.raw.size());
        append_escaped_text(&text, c.raw.data(), c.raw.size());
        EXPECT_EQ(json, "\"" + c.escaped + "\"");
        EXPECT_EQ(text, c.escaped);
    }
}

TEST(SessionEscape, JsonStringsAreValidForAnyBytes) {
    struct escape_case {
        std::string raw, json;
    };
    const escape_case cases[] = {
        {"plain text", "\"plain text\""},
        {"quote \" and \\ backslash", "\"quote \\\" and \\\\ backslash\""},
        {std::string("nul\0byte", 8), "\"nul\\u0000byte\""},
        {"\n\r\t\x1b[31m\x7f", "\"\\n\\r\\t\\u001b[31m\\u007f\""},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
        // Invalid UTF-8: a stray continuation byte, a cut sequence, an
        // overlong '/', an encoded surrogate, a value above U+10FFFF.
        {"\x80", "\"\\ufffd\""},
        {"ab\xe2\x82", "\"ab\\ufffd\\ufffd\""},
        {"\xc0\xaf", "\"\\ufffd\\ufffd\""},
        {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},
        {"\xf4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},
    };
    for (const escape_case &c : cases) {
        std::string out;
        append_json_string(&out, c.raw.data(), c.raw.size());
        EXPECT_EQ(out, c.json);
    }
}

TEST(SessionEscape, TextStaysOneHarmlessLine) {
    struct escape_case {
        std::string raw, text;
    };
    const escape_case cases[] = {
        {"ovrik-dnsctl: superseded: a newer DNS dictionary", "ovrik-dnsctl: superseded: a newer DNS dictionary"},
        {"two\nlines\r", "two\\x0alines\\x0d"},
        {"\x1b]0;title\x07 back\\slash", "\\x1b]0;title\\x07 back\\\\slash"},
        {"csi \xc2\x9b" "31m", "csi \\u009b31m"},
        {"bad \xff byte, caf\xc3\xa9", "bad \\xff byte, caf\xc3\xa9"},
        {std::string("\0", 1), "\\x00"},
    };
    for (const escape_case &c : cases) {
        std::string out;
        append_escaped_text(&out, c.raw.data(), c.raw.size());
        EXPECT_EQ(out, c.text);
    }
}

} // namespace
