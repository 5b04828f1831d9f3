// Floating-point directives against the host's printf (glibc, which rounds exactly): any
// flags, width, precision, conversion and value bits must give the same text, digit for
// digit. %#g and %#G are left out: glibc 2.36 drops the zeros '#' asks for when rounding
// reaches the next power of ten (1.e+06 for 999999.5); the formatter's own tests cover it.
#include "runtime/log/measured_format.hpp"
#include "tests/fuzz/fuzz_input.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    tw::fuzz::fuzz_input in(data, size);
    const std::uint8_t flags = in.byte();
    const std::uint8_t shape = in.byte();
    const std::uint8_t width = in.byte();
    const std::uint8_t precision = in.byte();
    constexpr char conversions[] = "fFeEgGaA";
    const char conversion = conversions[shape & 7];
    const bool is_long = (shape & 8) != 0;

    std::string format = "%";
    if (flags & 1) format += '-';
    if (flags & 2) format += '+';
    if (flags & 4) format += ' ';
    if ((flags & 8) && conversion != 'g' && conversion != 'G') format += '#';
    if (flags & 16) format += '0';
    if (shape & 16) format += std::to_string(width % 64);
    if (shape & 32) format += "." + std::to_string((shape & 64) ? precision : precision % 24);
    if (is_long) format += 'L';
    format += conversion;

    std::vector<char> expected(40000);
    std::string got;
    if (is_long) {
        std::uint8_t bytes[sizeof(long double)] = {};
        for (int i = 0; i < 10; ++i) bytes[i] = in.byte();
        // Only the encodings a program can make: the integer bit set exactly for normal values.
        const unsigned exponent = (bytes[8] | (bytes[9] << 8)) & 0x7fff;
        if (exponent == 0) bytes[7] &= 0x7f;
        else bytes[7] |= 0x80;
        long double v;
        std::memcpy(&v, bytes, sizeof v);
        std::snprintf(expected.data(), expected.size(), format.c_str(), v);
        got = tw::log::format_measured(format.c_str(), v);
    } else {
        const double v = in.take<double>();
        std::snprintf(expected.data(), expected.size(), format.c_str(), v);
        got = tw::log::format_measured(format.c_str(), v);
    }
    if (got != expected.data()) {
        std::fprintf(stderr, "format %s: got \"%s\", the host printf gives \"%s\"\n", format.c_str(), got.c_str(),
                     expected.data());
        std::abort();
    }
    return 0;
}
