// The hide decision on values already read: the environment variable's buffer and the
// settings file's bytes.
#include "runtime/log/hide_console_rules.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::string_literals;

// The rows pin a byte search, not a JSON parse: the first quoted key, then the next colon, then
// whitespace, then the four bytes of true. In the row with a later key's colon, the search passes
// the comma and "x", stops at that colon and finds true, so it hides. With escaped quotes a
// backslash sits before the closing quote, so the 13 bytes of the quoted key never occur.
TEST(HideRules, SettingsBytes) {
    const struct {
        const char* name;
        // A std::string because some rows hold NUL bytes: built with the s suffix they keep their
        // full length, where a const char* would end at the first NUL.
        std::string bytes;
        bool hides;
    } cases[] = {
        {"plain true", R"({"hideConsole":true})", true},
        {"spaces", R"({"hideConsole" :   true })", true},
        {"tabs, CR and LF before the value", "{\"hideConsole\":\t\r\n \t\ntrue}", true},
        {"trueish: only four bytes compared", R"({"hideConsole": trueish})", true},
        {"true at the very end", R"("hideConsole":true)", true},
        {"nested object", R"({"ui":{"hideConsole": true}})", true},
        {"escaped quotes inside a string value", R"({"note":"\"hideConsole\": true"})", false},
        {"key inside a string value, unescaped", R"({"note":"x", "a":""hideConsole":true"})", true},
        {"anything between key and colon", R"({"hideConsole" garbage: true})", true},
        {"false", R"({"hideConsole": false})", false},
        {"True", R"({"hideConsole": True})", false},
        {"TRUE", R"({"hideConsole": TRUE})", false},
        {"1", R"({"hideConsole": 1})", false},
        {"quoted true", R"({"hideConsole": "true"})", false},
        {"null", R"({"hideConsole": null})", false},
        {"no colon", R"({"hideConsole" true})", false},
        {"key only", R"("hideConsole")", false},
        {"truncated value", R"({"hideConsole": tru)", false},
        {"nothing after the colon", R"({"hideConsole":   )", false},
        {"other case of the key", R"({"HideConsole": true})", false},
        {"key without quotes", R"({hideConsole: true})", false},
        {"only the first occurrence counts", R"({"hideConsole": false, "hideConsole": true})", false},
        {"colon of a later key", R"({"hideConsole" , "x": true})", true},
        {"empty", "", false},
        {"12 bytes", "hideConsole\"", false},
        {"UTF-16", "{\0\"\0h\0i\0d\0e\0C\0o\0n\0s\0o\0l\0e\0\"\0:\0t\0r\0u\0e\0}\0"s, false},
        {"NUL bytes before the key", "\0\0\0{\"hideConsole\":true}"s, true},
        {"NUL before the value", "{\"hideConsole\":\0true}"s, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tw::log::settings_say_hide(c.bytes.data(), c.bytes.size()), c.hides);
    }
}

TEST(HideRules, OnlyTheGivenBytesAreExamined) {
    const std::string text = R"({"hideConsole": true})";
    EXPECT_TRUE(tw::log::settings_say_hide(text.data(), text.size()));
    // Of the 21 bytes, this drops the closing brace and the e, so the value falls one byte short
    // of true.
    EXPECT_FALSE(tw::log::settings_say_hide(text.data(), text.size() - 2)); // "tr" only
    // 12 bytes end inside the key, after the l of hideConsol.
    EXPECT_FALSE(tw::log::settings_say_hide(text.data(), 12));
    EXPECT_FALSE(tw::log::settings_say_hide(nullptr, 100));
}

TEST(HideRules, VariableValue) {
    const struct {
        const wchar_t* buffer;
        // Follows GetEnvironmentVariableW: the characters without the terminator when the value
        // fits, else the size needed with it. 12345678 needs 8 + 1 = 9, so 9 means the buffer
        // holds no usable value, while 1234567 fits and gives 7.
        unsigned long length;
        bool hides;
    } cases[] = {
        {L"1", 1, true},
        {L"10", 2, true},
        {L"1234567", 7, true},
        {L"", 9, false},        // "12345678": did not fit, the platform asks for 9 units
        {L"1234567", 9, false}, // did not fit, whatever the buffer holds
        {L"0", 1, false},
        {L"true", 4, false},
        {L"yes", 3, false},
        {L"", 0, false},        // unset or empty
        {L" 1", 2, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        EXPECT_EQ(tw::log::hide_variable_says_hide(c.buffer, c.length), c.hides);
    }
    EXPECT_FALSE(tw::log::hide_variable_says_hide(nullptr, 1));
}

} // namespace
