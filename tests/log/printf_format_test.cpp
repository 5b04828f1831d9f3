// The runtime's own printf formatter: every C99 directive, the choices it makes where the C
// standard leaves one, and inputs that crash C libraries (huge widths and precisions, 2 GiB
// messages, wide text, %n). Natively, floating point is also checked against the host's
// printf, digit for digit.
#include "runtime/log/measured_format.hpp"

#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>
#include <string>
#include <thread>

namespace {

using tw::log::format_measured;

// Built at run time so the compiler's format check does not see it.
std::string runtime_format(const char* text) {
    // Callers use .c_str() on the result within the same expression, while the temporary is still
    // alive.
    return text;
}

// Both sides are strings made before expect_cases runs, so every call in a list has finished
// before the first comparison. An expected text written as a literal ends at its first NUL, so the
// case with a NUL in its output is checked outside the lists.
struct text_case {
    std::string got;
    std::string expected;
};

void expect_cases(std::initializer_list<text_case> cases) {
    int i = 0;
    for (const auto& c : cases) EXPECT_EQ(c.got, c.expected) << "case " << i++;
}

TEST(PrintfFormat, Integers) {
    // Short arguments arrive as int and are narrowed first: 300 as hh is 300 - 256 = 44, and 70000
    // as h is 70000 - 65536 = 4464. A negative width from '*' means left-justified, so -4 with 3
    // gives "3   "; a negative precision counts as none. LLONG_MIN and INT_MIN are there because
    // their positive value does not fit the same signed type.
    expect_cases({
        {format_measured("%d|%i|%u", -17, 42, 4294967295u), "-17|42|4294967295"},
        {format_measured("%5d|%-5d|%05d|%+d|% d", 42, 42, -42, 42, 42), "   42|42   |-0042|+42| 42"},
        {format_measured(runtime_format("%+ d|% +d").c_str(), 42, 42), "+42|+42"},
        {format_measured("%.3d|%.0d|%.0x|%5.0d", 7, 0, 0u, 0), "007|||     "},
        {format_measured(runtime_format("%08.3d|%-08d|").c_str(), 7, 7), "     007|7       |"},
        {format_measured("%x|%X|%#x|%#X|%#x|%o|%#o|%#o|%#.0o", 255u, 255u, 255u, 255u, 0u, 8u, 8u, 0u, 0u),
         "ff|FF|0xff|0XFF|0|10|010|0|0"},
        {format_measured("%#08x|%-#8x|", 255u, 255u), "0x0000ff|0xff    |"},
        {format_measured("%hhd|%hhu|%hd|%hu", 300, 300, 70000, 70000), "44|44|4464|4464"},
        {format_measured("%ld|%lu", -5L, 5UL), "-5|5"},
        {format_measured("%lld|%llu|%llx", LLONG_MIN, ULLONG_MAX, 0x1234567890abcdefULL),
         "-9223372036854775808|18446744073709551615|1234567890abcdef"},
        {format_measured("%jd|%ju", INTMAX_MIN, UINTMAX_MAX), "-9223372036854775808|18446744073709551615"},
        {format_measured("%zu|%zx|%td|%tu", SIZE_MAX, static_cast<std::size_t>(0xdeadbeef), static_cast<std::ptrdiff_t>(-42),
                         static_cast<std::ptrdiff_t>(42)),
         std::to_string(SIZE_MAX) + "|deadbeef|-42|42"},
        {format_measured("%d", INT_MIN), "-2147483648"},
        {format_measured("%*d|%-*d|%*d", 4, 1, 4, 2, -4, 3), "   1|2   |3   "},
        {format_measured("%.*d|%.*d", 3, 5, -1, 5), "005|5"},
    });
}

TEST(PrintfFormat, CharactersStringsPointersPercent) {
    // There is no NUL here, so the formatter may look at three bytes and no more; searching for
    // the terminator before applying the precision would read past the array.
    const char not_terminated[3] = {'a', 'b', 'c'};
    const char* no_text = nullptr;
    // A null string prints as (null), and a precision cuts that text like any other. Pointers are
    // 0x and hex digits without padding, so null is 0x0. %% ignores a width. An argument's own
    // percent signs are plain text.
    expect_cases({
        {format_measured("%c%c|%3c|%-3c|", 'o', 'k', 'x', 'y'), "ok|  x|y  |"},
        {format_measured("%s|%5s|%-5s|%.2s|%5.1s|", "abc", "abc", "abc", "abc", "abc"), "abc|  abc|abc  |ab|    a|"},
        {format_measured("%.3s", not_terminated), "abc"}, // read no further than the precision
        {format_measured(runtime_format("%s|%.3s|").c_str(), no_text, no_text), "(null)|(nu|"},
        {format_measured("%p|%p", static_cast<void*>(nullptr), reinterpret_cast<void*>(0x1234)), "0x0|0x1234"},
        {format_measured("%10p|%-8p|", reinterpret_cast<void*>(0xabc), reinterpret_cast<void*>(0xabc)),
         "     0xabc|0xabc   |"},
        {format_measured("100%%|%%d"), "100%|%d"},
        {format_measured(runtime_format("%5%|%-3%").c_str()), "%|%"},
        {format_measured("%s", "a%d%s%n"), "a%d%s%n"},
    });
    // %c of 0 writes the NUL byte.
    EXPECT_EQ(format_measured("a%cb", 0), std::string("a\0b", 3));
}

TEST(PrintfFormat, PercentNIsLeftOutAndWritesNothing) {
    // Each variable has a value of its own that no count in this message would give, so a store
    // through any of the pointers shows.
    int n = 12345;
    signed char hh = 7;
    short h = 8;
    long l = 9;
    long long ll = 10;
    std::size_t z = 11;
    const std::string f = runtime_format("a%nb%hhn%hnc%ln%lln%zn|%d");
    // The six pointers are still taken from the argument list although nothing is stored: if they
    // were not, %d would print part of a pointer instead of 99.
    EXPECT_EQ(format_measured(f.c_str(), &n, &hh, &h, &l, &ll, &z, 99), "abc|99");
    EXPECT_EQ(n, 12345);
    EXPECT_EQ(hh, 7);
    EXPECT_EQ(h, 8);
    EXPECT_EQ(l, 9);
    EXPECT_EQ(ll, 10);
    EXPECT_EQ(z, 11u);
}

TEST(PrintfFormat, RejectedFormatsGiveEmptyText) {
    // The rows are an unknown conversion, formats that end inside a directive, length modifiers
    // that do not go with their conversion, widths and a precision above INT_MAX, and a numbered
    // argument. 2147483648 is one more than INT_MAX; 2147483647 is still accepted as a width.
    for (const char* f : {"x%y", "abc%", "%5", "%.", "%h", "%ll", "%hs", "%Ld", "%lp", "%hf", "%zc", "%Ls",
                          "%2147483648d", "%.2147483648d", "%99999999999999999999d", "%1$d"}) {
        SCOPED_TRACE(f);
        // The int stands in for whatever the directive would want. Taken as valid, %hs would use
        // the 1 as a pointer, so the rejection has to come before the argument is used.
        EXPECT_EQ(format_measured(runtime_format(f).c_str(), 1), "");
    }
    // The whole message is rejected, also the text before the bad directive.
    EXPECT_EQ(format_measured(runtime_format("before %d %q after").c_str(), 5), "");
}

TEST(PrintfFormat, FloatingPointTable) {
    // In %a a carry may raise the leading digit without changing the exponent: 1.96875 is 1.f8 in
    // hex, a tie at one digit, and rounds to 0x2.0p+0. The %La rows belong to the 80-bit long
    // double, whose first hex digit holds four bits of the number: 1.0 is 8 * 2^-3, so 0x8p-3, and
    // -3.0 is -12 * 2^-2, so -0xcp-2.
    expect_cases({
        {format_measured("%f|%.0f|%.0f|%.0f|%.0f|%.1f", 3.14159, 0.5, 1.5, 2.5, 3.5, 0.25), "3.141590|0|2|2|4|0.2"},
        {format_measured("%.20f", 0.1), "0.10000000000000000555"},
        {format_measured("%e|%.0e|%E|%.3e", 0.0, 2.5, 12345.678, -0.00012345), "0.000000e+00|2e+00|1.234568E+04|-1.234e-04"},
        {format_measured("%g|%g|%g|%g|%g|%G", 100000.0, 1000000.0, 0.0001, 0.00001, 0.0, 1e-10), "100000|1e+06|0.0001|1e-05|0|1E-10"},
        {format_measured("%#g|%#.0f|%#.0e|%.0g|%#.3g", 1.0, 3.0, 3.0, 0.5, 1.0), "1.00000|3.|3.e+00|0.5|1.00"},
        // Rounding up to the next power of ten keeps every digit '#' asks for (glibc 2.36 gives
        // "1.e+06" here; the C standard's answer is this).
        {format_measured("%#g|%#.3G|%#g", 999999.5, 999.5, 0.00009999996), "1.00000e+06|1.00E+03|0.000100000"},
        {format_measured("%+.2f|% .2f|%08.2f|%-8.2f|%+08.2f", 1.0, 1.0, -1.5, 1.5, 1.5), "+1.00| 1.00|-0001.50|1.50    |+0001.50"},
        {format_measured("%f|%F|%e|%5f|%-5f|%05f|%+f", INFINITY, -INFINITY, NAN, INFINITY, INFINITY, INFINITY, INFINITY),
         "inf|-INF|nan|  inf|inf  |  inf|+inf"},
        {format_measured("%f|%g", -0.0, -0.0), "-0.000000|-0"},
        {format_measured("%.3e", 4.9406564584124654e-324), "4.941e-324"},
        {format_measured("%.0f", 1e300).substr(0, 20), "10000000000000000525"},
        {format_measured("%a|%a|%a|%A|%.1a|%.0a|%a", 1.0, 0.1, 0.0, -2.5, 1.96875, 1.5, 4.9406564584124654e-324),
         "0x1p+0|0x1.999999999999ap-4|0x0p+0|-0X1.4P+1|0x2.0p+0|0x2p+0|0x0.0000000000001p-1022"},
        {format_measured("%#a|%.3a|%010a", 1.0, 1.0, 1.0), "0x1.p+0|0x1.000p+0|0x00001p+0"},
        {format_measured("%La|%La|%.0La|%La", 1.0L, 0.0L, 1.9999L, -3.0L), "0x8p-3|0x0p+0|0x1p+1|-0xcp-2"},
        {format_measured("%Lf|%.3Le|%Lg", 1.5L, 1e4000L, 1e-4000L), "1.500000|1.000e+4000|1e-4000"},
        {format_measured("%lf|%le|%lg|%la", 2.0, 2.0, 2.0, 2.0), "2.000000|2.000000e+00|2|0x1p+1"},
        {format_measured("%.*f|%*.*e", 2, 1.0 / 3, 12, 2, 1.0 / 3), "0.33|    3.33e-01"},
    });
    // The exact value of the largest double, all 309 digits.
    const std::string largest = format_measured("%.0f", DBL_MAX);
    EXPECT_EQ(largest.size(), 309u);
    EXPECT_EQ(largest.substr(0, 17), "17976931348623157");
    // The last nine digits are not zeros: the whole integer is worked out, not 17 digits with
    // zeros behind them.
    EXPECT_EQ(largest.substr(300), "124858368");
    // The smallest subnormal double in full: 1074 fraction digits, the last a 5.
    const std::string smallest = format_measured("%.1074f", 4.9406564584124654e-324);
    EXPECT_EQ(smallest.size(), 1076u);
    // 330 bytes are "0.", 323 zeros and the first five significant digits.
    EXPECT_EQ(smallest.substr(0, 330), "0." + std::string(323, '0') + "49406");
    EXPECT_EQ(smallest.back(), '5');
}

TEST(PrintfFormat, WideTextBecomesUtf8) {
    const wchar_t cafe[] = {L'c', L'a', L'f', 0xE9, 0};
    const wchar_t han[] = {L'x', 0x6F22, L'y', 0};
    // U+1F600 as one UTF-16 surrogate pair where wchar_t has 16 bits, as one unit otherwise.
    const std::wstring smile = sizeof(wchar_t) == 2 ? std::wstring{static_cast<wchar_t>(0xD83D), static_cast<wchar_t>(0xDE00)}
                                                    : std::wstring{static_cast<wchar_t>(0x1F600)};
    // A half pair becomes one U+FFFD and the unit after it is kept, so b is not swallowed. In
    // high_at_end the unit after the high half is the terminator, which must still end the text.
    const wchar_t lone_high[] = {L'a', static_cast<wchar_t>(0xD800), L'b', 0};
    const wchar_t lone_low[] = {static_cast<wchar_t>(0xDC00), 0};
    const wchar_t high_at_end[] = {L'a', static_cast<wchar_t>(0xDBFF), 0};
    const wchar_t two_han[] = {0x6F22, 0x6F22, 0};
    const wchar_t* no_text = nullptr;
    // Precision and width of %ls count UTF-8 bytes, and a character is never split. U+6F22 takes 3
    // bytes, so %.5ls has room for one of the two, %.6ls for both and %.2ls for none, while %8ls
    // adds two spaces to 6 bytes.
    expect_cases({
        {format_measured("%ls", cafe), "caf\xc3\xa9"},
        {format_measured("%ls", han), "x\xe6\xbc\xa2y"},
        {format_measured("[%ls]", smile.c_str()), "[\xf0\x9f\x98\x80]"},
        {format_measured("%ls", lone_high), "a\xef\xbf\xbd" "b"},
        {format_measured("%ls", lone_low), "\xef\xbf\xbd"},
        {format_measured("%ls", high_at_end), "a\xef\xbf\xbd"},
        {format_measured("%.5ls|%.6ls|%.2ls|%8ls|", two_han, two_han, two_han, two_han),
         "\xe6\xbc\xa2|\xe6\xbc\xa2\xe6\xbc\xa2||  \xe6\xbc\xa2\xe6\xbc\xa2|"},
        {format_measured(runtime_format("%ls").c_str(), no_text), "(null)"},
        {format_measured("%lc|%lc|%lc|%3lc", static_cast<std::wint_t>(0xE9), static_cast<std::wint_t>(0x6F22),
                         static_cast<std::wint_t>(0xD800), static_cast<std::wint_t>(L'z')),
         "\xc3\xa9|\xe6\xbc\xa2|\xef\xbf\xbd|  z"},
    });
}

// Widths and precisions that overflow C libraries' stacks: on a thread with a small stack too.
TEST(PrintfFormat, HugeWidthsAndPrecisionsNeedNoStack) {
    // The worker fills these through references and the main thread reads them only after join(),
    // so they need no lock, and the checks run on the test's own thread.
    std::string wide, precise, zeros;
    std::thread worker([&] {
        wide = format_measured("%*d", 3000000, 7);
        precise = format_measured("%.*f", 5000000, 1.5);
        zeros = format_measured("%.*d|%0*.3Le", 2000000, 1, 1500000, 2.5L);
    });
    worker.join();
    ASSERT_EQ(wide.size(), 3000000u);
    // The first byte that is not a space is the last one, so the padding has no gap.
    EXPECT_EQ(wide.find_first_not_of(' '), 2999999u);
    EXPECT_EQ(wide.back(), '7');
    // "1." and 5000000 decimals. From index 3 on, after the 5, there are only zeros.
    ASSERT_EQ(precise.size(), 5000002u);
    EXPECT_EQ(precise.substr(0, 4), "1.50");
    EXPECT_EQ(precise.find_first_not_of('0', 3), std::string::npos);
    ASSERT_EQ(zeros.size(), 2000000u + 1 + 1500000u);
    // The precision asks for 2000000 digits, so the 1 is at index 1999999 with zeros before it.
    EXPECT_EQ(zeros.substr(1999998, 2), "01");
    // The number itself is 9 bytes; the 0 flag fills the other 1499991 in front of it.
    EXPECT_EQ(zeros.substr(zeros.size() - 9), "2.500e+00");
}

TEST(PrintfFormat, MessagesOf2GiBOrMoreAreEmpty) {
    // Measured, never built: each of these ends at once with an empty message.
    EXPECT_EQ(format_measured("%*d%*d", 1 << 30, 1, 1 << 30, 2), "");
    // The largest width that is accepted, with one digit after it, comes to exactly 2^31 bytes.
    EXPECT_EQ(format_measured("%2147483647d%d", 1, 2), "");
    EXPECT_EQ(format_measured("x%.2147483647f", 1.0), "");
    // A negative width means its positive value, left-justified, and that value, 2147483648, does
    // not fit an int. Negating it as an int would overflow.
    EXPECT_EQ(format_measured("%*s", INT_MIN, "a"), "");
    EXPECT_EQ(format_measured("%.2147483647Le", 1.0L), "");
}

#ifndef _WIN32
// The host's C library (glibc) rounds exactly; its digits are the C standard's results.
std::string host_format(const char* format, double value) {
    // snprintf cuts at 2047 bytes and the caller passes over results above 2000, so a cut text is
    // never compared.
    char buffer[2048];
    std::snprintf(buffer, sizeof buffer, format, value);
    return buffer;
}
std::string host_format_long(const char* format, long double value) {
    char buffer[8192];
    // Larger than the buffer for doubles, because LDBL_MAX alone has 4933 digits before the point
    // where long double has 80 bits.
    std::snprintf(buffer, sizeof buffer, format, value);
    return buffer;
}

TEST(PrintfFormat, FloatingPointMatchesTheHostPrintf) {
    // %#g is not in this list: the table above expects digits for it that glibc 2.36 does not
    // give.
    const char* formats[] = {"%f", "%.0f", "%.1f", "%.17f", "%.60f", "%#.0f", "%e", "%.0e", "%.16e", "%.40e",
                             "%E", "%g", "%.0g", "%.1g", "%.17g", "%a", "%.0a", "%.1a", "%.5a",
                             "%.20a", "%A", "%+012.4f", "%-14.3e", "% 09.2g", "%#a", "%020a"};
    // Ties such as 0.5 and 2.5, values that carry into a new digit such as 999999.5, and both ends
    // of the range.
    std::vector<double> values = {0.0, -0.0, 0.5, 1.5, 2.5, 0.125, 1e-5, 1e-4, 99999.95, 999999.5, 1e15,
                                  123456789.0, 0.1, 1.0 / 3, 2.0 / 3, DBL_MAX, DBL_MIN, DBL_TRUE_MIN, -DBL_MAX,
                                  9.5, 0.05, 5e-324 * 3, 1.0000000000000002, 0.9999999999999999, 1e23, 8.5e-5};
    // The fixed seed makes a failure come back on the next run.
    std::mt19937_64 random(20260101);
    for (int i = 0; i < 400; ++i) {
        std::uint64_t bits = random();
        // An exponent field of all ones means infinity or NaN. Flipping bit 62 turns 0x7ff into
        // 0x3ff, so the value becomes a finite one between 1 and 2 in size.
        if ((bits >> 52 & 0x7ff) == 0x7ff) bits ^= std::uint64_t{1} << 62;
        double v;
        std::memcpy(&v, &bits, sizeof v);
        values.push_back(v);
        // A small integer times a power of two from -40 to 39 has few binary digits, so exact ties
        // occur, as with 5 * 2^-1 = 2.5; random bit patterns hardly ever give one.
        values.push_back(std::ldexp(static_cast<double>(random() % 100000), static_cast<int>(random() % 80) - 40));
    }
    int failures = 0;
    for (const char* f : formats)
        for (double v : values) {
            const std::string expected = host_format(f, v);
            if (expected.size() > 2000) continue;
            const std::string got = format_measured(runtime_format(f).c_str(), v);
            // The counter goes up only on a mismatch. The first 20 are printed in full and the
            // rest are only counted, so one broken rule does not flood the output.
            if (got != expected && failures++ < 20) ADD_FAILURE() << f << " of " << host_format("%a", v) << ": " << got << " != " << expected;
        }
    EXPECT_EQ(failures, 0);

    const char* long_formats[] = {"%Lf", "%.0Lf", "%.25Le", "%Le", "%Lg", "%.21Lg", "%La", "%.3La", "%.0La", "%#LA"};
    std::vector<long double> long_values = {0.0L, 1.0L, 0.1L, 1.9999L, LDBL_MAX, LDBL_MIN, LDBL_TRUE_MIN, -2.5L,
                                            1e4000L, 1e-4000L, 1.0L / 3};
    // A 64-bit random integer fills the significand of an 80-bit long double. The exponents from
    // -16500 to 16499 go beyond both ends of its range, so subnormals and infinities can come up
    // as well.
    for (int i = 0; i < 200; ++i)
        long_values.push_back(std::ldexp(static_cast<long double>(random()), static_cast<int>(random() % 33000) - 16500));
    for (const char* f : long_formats)
        for (long double v : long_values) {
            const std::string expected = host_format_long(f, v);
            if (expected.size() > 8000) continue;
            const std::string got = format_measured(runtime_format(f).c_str(), v);
            if (got != expected && failures++ < 20) ADD_FAILURE() << f << " of " << host_format_long("%La", v) << ": " << got << " != " << expected;
        }
    // The count carries on from the doubles, so this check fails too if they did.
    EXPECT_EQ(failures, 0);
}
#endif

} // namespace
