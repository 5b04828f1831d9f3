// Line bytes, the measured formatter and the shared names: the parts of the log that need no
// platform, checked natively (with sanitizers) and under Wine with MinGW's C library.
#include "runtime/log/line_format.hpp"
#include "runtime/log/log_names.hpp"
#include "runtime/log/measured_format.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cwchar>
#include <string>

namespace {

using namespace std::string_literals;

// One row of the line table. The prefix is given bare, since build_log_line puts the brackets and
// the space round it, and the text brings its own line feed, since none is added. The byte fields
// are std::string because one row holds a NUL, which a char pointer could not carry with its
// length.
struct line_case {
    const char* name;
    unsigned hour, minute, second;
    std::string prefix;
    std::string text;
    std::string expected;
};

TEST(LineFormat, BuildsTheLineBytes) {
    // Each expected line is the time and a space, then "[prefix] " unless the prefix is empty,
    // then the text byte for byte. An empty prefix drops the brackets too. The last row needs the
    // s suffix on its literals: without it the string would stop at the NUL and the row would test
    // only "a".
    const line_case cases[] = {
        {"prefix set", 14, 3, 7, "mrox_gly", "unloaded (3 hooks removed)\n",
         "14:03:07 [mrox_gly] unloaded (3 hooks removed)\n"},
        {"no prefix", 14, 3, 7, "", "unloaded (3 hooks removed)\n", "14:03:07 unloaded (3 hooks removed)\n"},
        {"midnight", 0, 0, 0, "p", "x\n", "00:00:00 [p] x\n"},
        {"last second of the day", 23, 59, 59, "", "x\n", "23:59:59 x\n"},
        {"empty message", 12, 0, 5, "mrox_gly", "\n", "12:00:05 [mrox_gly] \n"},
        {"percent left alone", 1, 2, 3, "100%", "50%s %d\n", "01:02:03 [100%] 50%s %d\n"},
        {"embedded line feeds", 9, 8, 7, "m", "a\nb\n\nc\n", "09:08:07 [m] a\nb\n\nc\n"},
        {"bytes that are not UTF-8", 10, 10, 10, "\xff", "\xc3\x28\xa0\xa1\xf0\x80\n",
         "10:10:10 [\xff] \xc3\x28\xa0\xa1\xf0\x80\n"},
        {"embedded NUL in the text", 10, 0, 0, "", "a\0b\n"s, "10:00:00 a\0b\n"s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tw::log::build_log_line(c.hour, c.minute, c.second, c.prefix, c.text), c.expected);
    }
}

TEST(LineFormat, LengthsOfTheDocumentedExample) {
    // The text is 27 bytes with its line feed. With 9 for "14:03:07 " and 11 for "[mrox_gly] "
    // that makes 47; without the bracket part it is 36.
    const std::string message = "unloaded (3 hooks removed)\n";
    EXPECT_EQ(tw::log::build_log_line(14, 3, 7, "mrox_gly", message).size(), 47u);
    EXPECT_EQ(tw::log::build_log_line(14, 3, 7, "", message).size(), 36u);
}

TEST(LineFormat, TimePartHasLeadingZeros) {
    EXPECT_EQ(tw::log::format_time_part(0, 0, 0), "00:00:00 ");
    EXPECT_EQ(tw::log::format_time_part(7, 5, 9), "07:05:09 ");
    EXPECT_EQ(tw::log::format_time_part(23, 59, 59), "23:59:59 ");
    // Out-of-range values are printed, not wrapped, and never overrun the buffer.
    EXPECT_EQ(tw::log::format_time_part(123, 4, 5), "123:04:05 ");
    // Written in full this would take 33 bytes: three numbers of 10 digits, two colons and a
    // space. The expected 31 shows that the end is cut off, while the hour and its colon at the
    // front stay whole.
    const std::string huge = tw::log::format_time_part(4294967295u, 4294967295u, 4294967295u);
    EXPECT_EQ(huge.size(), 31u);
    EXPECT_EQ(huge.substr(0, 11), "4294967295:");
}

TEST(MeasuredFormat, FormatsWithTheC99Conversions) {
    EXPECT_EQ(tw::log::format_measured("unloaded (%zu hooks removed)", static_cast<std::size_t>(3)),
              "unloaded (3 hooks removed)");
    // The first two values need all 64 bits: a formatter that took ll for a 32-bit argument would
    // print 90abcdef for the first one.
    EXPECT_EQ(tw::log::format_measured("%llx|%llu|%lld", 0x1234567890abcdefULL, 18446744073709551615ULL, -5LL),
              "1234567890abcdef|18446744073709551615|-5");
    EXPECT_EQ(tw::log::format_measured("%zx %td", static_cast<std::size_t>(0xdeadbeefcafeULL),
                                       static_cast<std::ptrdiff_t>(-42)),
              "deadbeefcafe -42");
    // 3.14159 to two places is "3.14", four bytes, so width 5 puts one space before it. %% takes
    // no argument, so 'z' still belongs to %c.
    EXPECT_EQ(tw::log::format_measured("%s|%5.2f|%%|%c", "abc", 3.14159, 'z'), "abc| 3.14|%|z");
    EXPECT_EQ(tw::log::format_measured("%08X", 0xBEEFu), "0000BEEF");
    EXPECT_EQ(tw::log::format_measured("%s", ""), "");
}

TEST(MeasuredFormat, NullFormatIsAnEmptyMessage) {
    // A null format has to be caught before it is read. tw::mod::log given the same null writes a
    // line with an empty message.
    const char* no_format = nullptr;
    EXPECT_EQ(tw::log::format_measured(no_format), "");
}

TEST(MeasuredFormat, LongTextIsNeverCut) {
    // The angle brackets add 2 bytes, so the results are 513, 514, 4098, 65538 and 1048578 bytes
    // long.
    for (std::size_t size : {std::size_t{511}, std::size_t{512}, std::size_t{4096}, std::size_t{65536},
                             std::size_t{1} << 20}) {
        std::string big(size, 'a');
        // Every seventh byte becomes a digit (0, 7, 4, 1 and so on), so a piece that is moved or
        // repeated shows up, which a plain run of 'a' would hide.
        for (std::size_t i = 0; i < size; i += 7) big[i] = static_cast<char>('0' + i % 10);
        const std::string out = tw::log::format_measured("<%s>", big.c_str());
        // A wrong length ends the test here, before the comparison below prints up to a megabyte
        // of text.
        ASSERT_EQ(out.size(), size + 2) << size;
        EXPECT_EQ(out, "<" + big + ">");
    }
}

TEST(MeasuredFormat, TextEndsAtFirstNulOfAStringArgument) {
    // The array holds eight bytes, but %s knows no length and ends at the first NUL, so "def" is
    // never reached.
    const char with_nul[] = "abc\0def";
    EXPECT_EQ(tw::log::format_measured("%s", with_nul), "abc");
}

// Built at run time so the compiler's format check does not see it.
std::string runtime_format(const char* text) {
    // Returned as a std::string, so a caller can pass .c_str() straight on: the temporary lives
    // until the end of that full expression.
    return text;
}

TEST(MeasuredFormat, RejectedFormatGivesEmptyText) {
    // An unknown conversion rejects the format; a lone surrogate does not (it becomes U+FFFD).
    EXPECT_EQ(tw::log::format_measured(runtime_format("x%ysy").c_str(), 1), "");
    // 0xD800 is the first half of a surrogate pair with no second half after it. The value fits
    // wchar_t at 16 and at 32 bits, so the case is the same natively and under Wine.
    const wchar_t bad[] = {static_cast<wchar_t>(0xD800), 0};
    EXPECT_EQ(tw::log::format_measured(runtime_format("x%lsy").c_str(), bad), "x\xef\xbf\xbdy");
}

TEST(LogNames, RotatingExecutables) {
    // The whole file name after the last separator has to match, in any letter case. A longer
    // name, a trailing space, or a match that is only a folder's name does not count, and neither
    // does a path with no file name.
    const struct {
        const wchar_t* path;
        bool rotates;
    } cases[] = {
        {L"C:\\Games\\Tidewright\\tidewright64.exe", true},
        {L"C:\\Games\\Tidewright\\TIDEWRIGHT64.EXE", true},
        {L"C:\\Games\\Tidewright\\TideWright64.Exe", true},
        {L"D:\\srv\\server64.exe", true},
        {L"D:\\srv\\Server64.exe", true},
        {L"D:/srv/SERVER64.EXE", true},
        {L"server64.exe", true},
        {L"tidewright64.exe", true},
        {L"D:\\srv\\server.exe", false},
        {L"C:\\x\\tidewright64.exe.bak", false},
        {L"C:\\x\\tidewright64.ex", false},
        {L"C:\\x\\xtidewright64.exe", false},
        {L"C:\\x\\tidewright64.exe ", false},
        {L"C:\\tidewright64.exe\\other.exe", false},
        {L"C:\\x\\tidewright32.exe", false},
        {L"C:\\x\\", false},
        {L"", false},
    };
    for (const auto& c : cases) {
        // The trace narrows each wide unit to a char, which works because these paths are plain
        // ASCII.
        SCOPED_TRACE(std::string(c.path, c.path + std::wcslen(c.path)));
        EXPECT_EQ(tw::log::is_rotating_executable(c.path), c.rotates);
    }
}

TEST(LogNames, ExecutableFileName) {
    EXPECT_EQ(tw::log::executable_file_name(L"C:\\a\\b.exe"), L"b.exe");
    EXPECT_EQ(tw::log::executable_file_name(L"C:/a/b.exe"), L"b.exe");
    // Both kinds of slash separate, and the last one of either kind decides where the name starts.
    EXPECT_EQ(tw::log::executable_file_name(L"C:\\a/b\\c.exe"), L"c.exe");
    EXPECT_EQ(tw::log::executable_file_name(L"plain.exe"), L"plain.exe");
    // A path that ends in a separator has an empty file name, not the name of its last folder.
    EXPECT_EQ(tw::log::executable_file_name(L"C:\\a\\"), L"");
}

TEST(LogNames, OldLogPathReplacesOnlyTheLastDot) {
    EXPECT_EQ(tw::log::old_log_path(L"C:\\users\\me\\Temp\\tidewright_mods.log"),
              L"C:\\users\\me\\Temp\\tidewright_mods.old.log");
    // The dots in the folder names stay as they are: a search for the first dot would cut this
    // path at "j".
    EXPECT_EQ(tw::log::old_log_path(L"C:\\users\\j.doe\\App.Data\\tmp.d\\tidewright_mods.log"),
              L"C:\\users\\j.doe\\App.Data\\tmp.d\\tidewright_mods.old.log");
    EXPECT_EQ(tw::log::old_log_path(L".\\tidewright_mods.log"), L".\\tidewright_mods.old.log");
    // With no dot to replace, ".old.log" goes on the end, and an empty path gives just that.
    EXPECT_EQ(tw::log::old_log_path(L"nodot"), L"nodot.old.log");
    EXPECT_EQ(tw::log::old_log_path(L""), L".old.log");
}

TEST(LogNames, SessionMutexNameCarriesThePidInDecimal) {
    EXPECT_EQ(tw::log::session_mutex_name(0), L"Local\\tw_mods_log_session_0");
    EXPECT_EQ(tw::log::session_mutex_name(1234), L"Local\\tw_mods_log_session_1234");
    EXPECT_EQ(tw::log::session_mutex_name(4294967295ul), L"Local\\tw_mods_log_session_4294967295");
    // The largest pid has ten digits, which makes the name 36 units long.
    EXPECT_LE(tw::log::session_mutex_name(4294967295ul).size(), 95u); // fits the 96-unit name buffer
}

// The append mutex's name is what lets writers of one file, in any copy of the runtime, meet:
// its hash is spelled out here from an independent computation of FNV-1a over the UTF-16 units.
TEST(LogNames, AppendMutexNameHashesTheFoldedPath) {
    struct name_case {
        const wchar_t* folded;
        const wchar_t* name;
    };
    // The 16 hash digits are lower case and keep leading zeros, as the third name shows. The
    // second path has units above 0x7F, so hashing narrowed characters would give another name.
    for (const name_case c : {name_case{L"C:\\USERS\\A\\TEMP\\TIDEWRIGHT_MODS.LOG", L"Local\\tw_mods_log_append_f31d12f1498e1d28"},
                              {L"Z:\\TMP\\\u00c4\u4e2d\\TIDEWRIGHT_MODS.LOG", L"Local\\tw_mods_log_append_1450d8245a521bc4"},
                              {L"X", L"Local\\tw_mods_log_append_095d9807b5e98605"}}) {
        wchar_t out[64];
        ASSERT_TRUE(tw::log::append_mutex_name(c.folded, out, 64));
        EXPECT_EQ(std::wstring(out), c.name);
    }
}

TEST(LogNames, AppendMutexNameNeedsRoomAndAPath) {
    // 42 units in all: the buffer size counts the terminating NUL, so 41 has to be refused.
    constexpr std::size_t exact = 25 + 16 + 1; // prefix, digits, NUL
    wchar_t out[64];
    // The fill makes a write visible: after the refused call the first unit must still be '#', so
    // a caller never finds half a name there.
    std::wmemset(out, L'#', 64);
    EXPECT_FALSE(tw::log::append_mutex_name(L"C:\\A.LOG", out, exact - 1));
    EXPECT_EQ(out[0], L'#') << "written although it did not fit";
    ASSERT_TRUE(tw::log::append_mutex_name(L"C:\\A.LOG", out, exact));
    EXPECT_EQ(std::wcslen(out), exact - 1);
    // An empty path and a null buffer are refused through the return value, like a buffer that is
    // too small.
    EXPECT_FALSE(tw::log::append_mutex_name(L"", out, 64));
    EXPECT_FALSE(tw::log::append_mutex_name(L"C:\\A.LOG", nullptr, 64));
    // Another file, or another spelling the caller did not fold, is another mutex.
    wchar_t other[64];
    // Until here out holds the name made for C:\A.LOG, and the two names may differ only in their
    // hash digits.
    ASSERT_TRUE(tw::log::append_mutex_name(L"C:\\B.LOG", other, 64));
    EXPECT_NE(std::wstring(out), std::wstring(other));
}

} // namespace
