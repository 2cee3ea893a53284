// The inspector's JSON string writer. The substitute store refuses strings
// with unpaired surrogates, so no black-box run reaches their escapes; the
// writer is fed the bytes the inspector's conversion produces directly.
#include <gtest/gtest.h>

#include <string>

#include "tools/status/json_value.h"

namespace {

std::string json_string(const std::string &utf8) {
    text_buffer out;
    append_json_string(&out, utf8.data(), utf8.size());
    EXPECT_FALSE(out.out_of_memory);
    std::string text(out.data != nullptr ? out.data : "", out.length);
    release_text(&out);
    return text;
}

bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The length of the well-formed UTF-8 sequence at TEXT[AT] (no surrogates,
// no overlong forms, nothing past U+10FFFF), or 0.
size_t utf8_sequence(const std::string &text, size_t at) {
    auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char lead = byte(at);
    size_t size = lead < 0x80 ? 1 : lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3
                                 : lead >= 0xF0 && lead <= 0xF4 ? 4 : 0;
    if (size == 0 || at + size > text.size())
        return 0;
    for (size_t k = 1; k < size; ++k)
        if ((byte(at + k) & 0xC0) != 0x80)
            return 0;
    unsigned char second = size > 1 ? byte(at + 1) : 0;
    if ((lead == 0xE0 && second < 0xA0) || (lead == 0xED && second > 0x9F) || (lead == 0xF0 && second < 0x90) ||
        (lead == 0xF4 && second > 0x8F))
        return 0;
    return size;
}

// Empty when TEXT is one JSON string as a strict reader takes it: quoted,
// every escape complete, no raw control character or quote inside, valid
// UTF-8 throughout, and, unless LONE_SURROGATES are allowed, no high
// surrogate escape without its low one after it, nor a low one alone.
// Otherwise what is wrong.
std::string json_string_fault(const std::string &text, bool lone_surrogates = false) {
    if (text.size() < 2 || text.front() != '"' || text.back() != '"')
        return "not quoted";
    bool awaiting_low = false;
    for (size_t i = 1; i + 1 < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '"')
            return "raw quote at " + std::to_string(i);
        if (c < 0x20)
            return "raw control character at " + std::to_string(i);
        if (c != '\\') {
            size_t size = utf8_sequence(text, i);
            if (size == 0 || i + size > text.size() - 1)
                return "invalid UTF-8 at " + std::to_string(i);
            if (awaiting_low && !lone_surrogates)
                return "high surrogate escape without its low one";
            awaiting_low = false;
            i += size;
            continue;
        }
        if (i + 2 > text.size() - 1)
            return "escape cut short";
        char kind = text[i + 1];
        if (kind != 'u') {
            if (std::string("\"\\/bfnrt").find(kind) == std::string::npos)
                return std::string("unknown escape \\") + kind;
            if (awaiting_low && !lone_surrogates)
                return "high surrogate escape without its low one";
            awaiting_low = false;
            i += 2;
            continue;
        }
        if (i + 6 > text.size() - 1)
            return "\\u escape cut short";
        for (size_t k = 2; k < 6; ++k)
            if (!is_hex(text[i + k]))
                return "\\u escape with a non-hex digit";
        unsigned value = static_cast<unsigned>(std::stoul(text.substr(i + 2, 4), nullptr, 16));
        bool high = value >= 0xD800 && value <= 0xDBFF, low = value >= 0xDC00 && value <= 0xDFFF;
        if (awaiting_low != low && !lone_surrogates)
            return awaiting_low ? "high surrogate escape without its low one" : "low surrogate escape alone";
        awaiting_low = high && !awaiting_low;
        i += 6;
    }
    return awaiting_low && !lone_surrogates ? "high surrogate escape at the end" : "";
}

struct string_case {
    const char *what;
    std::string utf8;
    std::string json;
    // An unpaired surrogate's escape is what the writer promises, though a
    // strict reader refuses it; the rest of the form is checked all the same.
    bool lone_surrogate;
};

TEST(StatusJsonString, EscapesWhatJsonAndTerminalsNeedAndReplacesWhatIsNotUtf8) {
    using namespace std::string_literals;
    const string_case cases[] = {
        {"plain ASCII and UTF-8", "DNS \xc3\xa9t\xc3\xa9 \xe2\x82\xac", "\"DNS \xc3\xa9t\xc3\xa9 \xe2\x82\xac\"", false},
        {"quote and backslash", "say \"\\", "\"say \\\"\\\\\"", false},
        {"NUL keeps what follows", "a\0b"s, "\"a\\u0000b\"", false},
        {"named control escapes", "\n\t\r", "\"\\n\\t\\r\"", false},
        {"other C0 controls, DEL", "\x01\x08\x1b[31m\x1f\x7f", "\"\\u0001\\u0008\\u001b[31m\\u001f\\u007f\"", false},
        {"C1 control", "\xc2\x85\xc2\x9f", "\"\\u0085\\u009f\"", false},
        {"line and paragraph separators", "\xe2\x80\xa8\xe2\x80\xa9", "\"\\u2028\\u2029\"", false},
        {"valid pair stays raw", "\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf", "\"\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf\"", false},
        {"pair given as two surrogate forms", "\xed\xa0\xbd\xed\xb8\x80", "\"\\ud83d\\ude00\"", false},
        {"lone high surrogate", "\xed\xa0\x80", "\"\\ud800\"", true},
        {"lone low surrogate", "x\xed\xb0\x80y", "\"x\\udc00y\"", true},
        {"low before high: both alone", "\xed\xbf\xbf\xed\xaf\xbf", "\"\\udfff\\udbff\"", true},
        {"byte that starts nothing", "ok\xff", "\"ok\\ufffd\"", false},
        {"stray continuation byte", "\x80z", "\"\\ufffdz\"", false},
        {"overlong two-byte slash", "\xc0\xaf", "\"\\ufffd\\ufffd\"", false},
        {"overlong three-byte slash", "\xe0\x80\xaf", "\"\\ufffd\\ufffd\\ufffd\"", false},
        {"overlong NUL", "\xc0\x80", "\"\\ufffd\\ufffd\"", false},
        {"past U+10FFFF", "\xf4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\"", false},
        {"sequence cut short at the end", "\xf0\x9f\x98", "\"\\ufffd\\ufffd\\ufffd\"", false},
        {"empty", "", "\"\"", false},
    };
    for (const string_case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string json = json_string(c.utf8);
        EXPECT_EQ(json, c.json);
        EXPECT_EQ(json_string_fault(json, c.lone_surrogate), "");
        if (c.lone_surrogate) {
            EXPECT_NE(json_string_fault(json), "");
        }
    }
}

TEST(StatusJsonString, TheCheckerCatchesBrokenStrings) {
    // The checker above must itself be able to fail.
    const char *broken[] = {"\"a\x01\"", "\"a\"b\"", "\"\\x\"", "\"\\u12\"", "\"\xff\"", "\"\xed\xa0\x80\"",
                            "\"\\ud800x\"", "\"\\udc00\"", "a"};
    for (const char *text : broken) {
        SCOPED_TRACE(text);
        EXPECT_NE(json_string_fault(text), "");
    }
}

} // namespace
