#pragma once
// Exact decimal and binary views of a double or an x87 long double, for the formatter's
// %f %e %g %a: every digit is exact, so rounding follows the C standard (to nearest, ties to
// even) at any precision.
#include <cstdint>
#include <string>

namespace tw::log {

enum class float_kind : unsigned char { finite, infinite, not_a_number };

// value = (negative ? -1 : 1) * mantissa * 2^exponent2 for finite values.
struct binary_float {
    bool negative = false;
    float_kind kind = float_kind::finite;
    std::uint64_t mantissa = 0;
    int exponent2 = 0;
    // The stored biased exponent (0 for zero and subnormals), for the hex layout.
    int biased_exponent = 0;
};

binary_float split_double(double value);
binary_float split_long_double(long double value);

// value = d0.d1d2... * 10^exponent10; digits has no trailing zeros except for zero ("0", 0).
struct decimal_float {
    std::string digits;
    long long exponent10 = 0;
};

// The exact decimal expansion of mantissa * 2^exponent2 (at most ~16,500 digits for a long
// double). Throws std::bad_alloc when there is no memory for the digits.
decimal_float exact_decimal(std::uint64_t mantissa, int exponent2);

// Rounds to the first keep significant digits (to nearest, ties to even); keep may be 0 or
// negative (the value rounds to 0 or to one unit of the next digit position) or beyond the
// digits (nothing changes). A result of zero is "0" with exponent 0.
void round_decimal(decimal_float& value, long long keep);

} // namespace tw::log
