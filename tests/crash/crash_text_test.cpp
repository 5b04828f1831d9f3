// The crash report's lines: built in a fixed buffer, cut rather than overflowed, numbers in
// the forms the report uses, and the exception names.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "runtime/crash/crash_text.hpp"

namespace {

using tw::crash::fixed_line;

TEST(CrashText, HexIsUpperCaseAndPaddedToTheDigitsAsked) {
    struct hex_case {
        std::uint64_t value;
        // A minimum, not an exact width: 0x1A2B asked for with 1 digit still shows all four. The
        // last two cases go outside the useful range: 40 digits give no more than the 16 a 64-bit
        // value has, and -3 gives one digit as 1 would.
        int digits;
        const char* text;
    };
    const hex_case cases[] = {
        {0, 1, "0x0"},
        {0, 16, "0x0000000000000000"},
        {0x1a2b, 1, "0x1A2B"},
        {0xC0000005u, 8, "0xC0000005"},
        {0x20474343u, 8, "0x20474343"},
        {0x140000000ull, 16, "0x0000000140000000"},
        {std::numeric_limits<std::uint64_t>::max(), 1, "0xFFFFFFFFFFFFFFFF"},
        {std::numeric_limits<std::uint64_t>::max(), 40, "0xFFFFFFFFFFFFFFFF"},
        {5, -3, "0x5"},
    };
    for (const auto& c : cases) {
        // A new line for each case, since every call appends to what the line already holds.
        fixed_line line;
        line.hex(c.value, c.digits);
        EXPECT_EQ(line.view(), c.text) << c.value;
    }
}

TEST(CrashText, DecimalsIncludeTheExtremes) {
    // The minimum is the hard case: its magnitude does not fit in int64_t, so negating it as a
    // signed value would overflow.
    const std::pair<std::int64_t, const char*> cases[] = {
        {0, "0"}, {-1, "-1"}, {1234, "1234"},
        {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
        {std::numeric_limits<std::int64_t>::max(), "9223372036854775807"},
    };
    for (const auto& [value, text] : cases) {
        fixed_line line;
        EXPECT_EQ(line.dec(value).view(), text);
    }
}

TEST(CrashText, ALineLongerThanTheBufferIsCutAtItsEnd) {
    fixed_line line;
    const std::string chunk(250, 'a');
    // 6 + 3 * 250 = 756 characters come before the numbers. The cut must fall among the 'a's, so
    // this holds only while the capacity is from 7 to 756.
    line.text("start ").text(chunk).text(chunk).text(chunk).hex(0xFF).dec(7);
    ASSERT_EQ(line.view().size(), fixed_line::capacity);
    EXPECT_EQ(line.view().substr(0, 6), "start ");
    // An 'a' at the end shows that hex and dec added nothing, not even a part, to the full line.
    EXPECT_EQ(line.view().back(), 'a');
    // A full line takes text again only once it is cleared.
    line.clear();
    EXPECT_EQ(line.text("again").view(), "again");
}

TEST(CrashText, CTextStopsAtTheLimitAndTakesNull) {
    const char unterminated[4] = {'a', 'b', 'c', 'd'};
    fixed_line line;
    // The array has no terminator, so only the limit of 4 ends the read. Null gives "-", and the
    // last text ends at its inner zero, well before 64, so the x is left out.
    line.c_text(unterminated, sizeof unterminated).text("|").c_text(nullptr, 10).text("|").c_text("mod\0x", 64);
    EXPECT_EQ(line.view(), "abcd|-|mod");
}

TEST(CrashText, ExceptionNamesAndAccessKinds) {
    EXPECT_STREQ(tw::crash::exception_name(0xC0000005u), "access violation");
    EXPECT_STREQ(tw::crash::exception_name(0xC00000FDu), "stack overflow");
    EXPECT_STREQ(tw::crash::exception_name(0xC000001Du), "illegal instruction");
    EXPECT_STREQ(tw::crash::exception_name(0x20474343u), "C++ exception");
    // A code without a name of its own still gives a printable text, never null.
    EXPECT_STREQ(tw::crash::exception_name(0x12345678u), "unknown exception");
    EXPECT_STREQ(tw::crash::access_kind(0), "read");
    EXPECT_STREQ(tw::crash::access_kind(1), "write");
    EXPECT_STREQ(tw::crash::access_kind(8), "execute");
    // Windows reports 0, 1 or 8 for an access violation; another value gets the neutral word.
    EXPECT_STREQ(tw::crash::access_kind(2), "access");
}

} // namespace
