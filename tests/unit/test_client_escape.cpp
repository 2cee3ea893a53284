// The session program shows whatever a run wrote; neither its JSON lines nor
// its text lines may be broken or turned into terminal controls by it.
#include <string>

#include <gtest/gtest.h>

#include "tools/session/escape.h"

namespace {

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
