/*
 * Turns binary floating-point values into exact decimal digits and rounds them. A split function
 * takes the value apart into sign, kind and an integer mantissa times 2^exponent2; exact_decimal
 * expands that product without loss, and round_decimal then shortens it. In the decimal form the
 * point stands after the first digit, scaled by 10^exponent10, and trailing zeros are dropped;
 * zero is "0" with exponent 0.
 */
#include "runtime/log/float_digits.hpp"

#include <cfloat>
#include <cstring>
#include <vector>

static_assert(DBL_MANT_DIG == 53 && sizeof(double) == 8, "IEEE double expected");
static_assert(LDBL_MANT_DIG == 64, "the x87 80-bit long double expected");

namespace tw::log {

namespace {

constexpr std::uint32_t limb_base = 1000000000; // nine decimal digits per limb

// Digits come out lowest first and are then reversed. Limbs after the leading one need the
// padding, or their zeros would be lost: 42 gives "000000042" padded and "42" unpadded.
void append_limb(std::string& out, std::uint32_t limb, bool padded) {
    char buffer[9];
    int n = 0;
    do {
        buffer[n++] = static_cast<char>('0' + limb % 10);
        limb /= 10;
    } while (limb != 0);
    if (padded)
        while (n < 9) buffer[n++] = '0';
    while (n > 0) out.push_back(buffer[--n]);
}

} // namespace

binary_float split_double(double value) {
    std::uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    binary_float out;
    out.negative = (bits >> 63) != 0;
    const int biased = static_cast<int>((bits >> 52) & 0x7ff);
    const std::uint64_t fraction = bits & ((std::uint64_t{1} << 52) - 1);
    out.biased_exponent = biased;
    if (biased == 0x7ff) {
        out.kind = fraction == 0 ? float_kind::infinite : float_kind::not_a_number;
    } else if (biased == 0) {
        out.mantissa = fraction;
        // Subnormals and zero have no implicit top bit and share the exponent of biased value 1: 1
        // - 1075 = -1074.
        out.exponent2 = -1074;
    } else {
        out.mantissa = fraction | (std::uint64_t{1} << 52);
        // The 52 fraction bits are counted into the integer mantissa, hence 1023 + 52 = 1075: 1.0
        // has biased exponent 1023 and becomes 2^52 * 2^-52.
        out.exponent2 = biased - 1075;
    }
    return out;
}

binary_float split_long_double(long double value) {
    // x87 layout: 64-bit significand with its integer bit, then sign and 15-bit exponent.
    unsigned char bytes[sizeof(long double)] = {};
    std::memcpy(bytes, &value, sizeof value);
    std::uint64_t significand = 0;
    std::memcpy(&significand, bytes, sizeof significand);
    const unsigned sign_exponent = bytes[8] | (static_cast<unsigned>(bytes[9]) << 8);
    binary_float out;
    out.negative = (sign_exponent >> 15) != 0;
    const int biased = static_cast<int>(sign_exponent & 0x7fff);
    out.biased_exponent = biased;
    if (biased == 0x7fff) {
        // The shift drops the explicit integer bit, which is no part of the fraction.
        out.kind = (significand << 1) == 0 ? float_kind::infinite : float_kind::not_a_number;
    } else {
        out.mantissa = significand;
        out.exponent2 = (biased == 0 ? 1 : biased) - 16383 - 63;
    }
    return out;
}

// Example: mantissa 3 with exponent2 -1 starts as the limb 3; halving leaves 1 with remainder 1,
// which becomes the fraction limb 500000000. The digits "1500000000" are trimmed to "15" with
// exponent10 0, that is 1.5.
decimal_float exact_decimal(std::uint64_t mantissa, int exponent2) {
    if (mantissa == 0) return {"0", 0};

    // Base-1e9 limbs, most significant first; the first integer_limbs are the integer part,
    // the rest are fraction limbs right after the decimal point.
    std::vector<std::uint32_t> limbs;
    {
        // Three limbs hold 27 digits; a 64-bit mantissa has at most 20.
        std::uint32_t parts[3];
        int n = 0;
        for (std::uint64_t m = mantissa; m != 0; m /= limb_base) parts[n++] = static_cast<std::uint32_t>(m % limb_base);
        while (n > 0) limbs.push_back(parts[--n]);
    }
    std::size_t integer_limbs = limbs.size();

    for (int e = exponent2; e > 0;) {
        // A limb is below 2^30, so shifted by 29 it stays below 2^59 and the sum with the carry
        // fits 64 bits.
        const int shift = e < 29 ? e : 29;
        std::uint64_t carry = 0;
        for (std::size_t i = limbs.size(); i-- > 0;) {
            const std::uint64_t cur = (static_cast<std::uint64_t>(limbs[i]) << shift) + carry;
            limbs[i] = static_cast<std::uint32_t>(cur % limb_base);
            carry = cur / limb_base;
        }
        for (; carry != 0; carry /= limb_base, ++integer_limbs)
            limbs.insert(limbs.begin(), static_cast<std::uint32_t>(carry % limb_base));
        e -= shift;
    }

    // Division by 2^shift with shift <= 9 is exact in base 1e9 (= 2^9 * 5^9): the last
    // remainder becomes exactly one more fraction limb.
    std::size_t start = 0; // limbs before it are zero
    for (int e = exponent2; e < 0;) {
        const int shift = -e < 9 ? -e : 9;
        const std::uint64_t mask = (std::uint64_t{1} << shift) - 1;
        std::uint64_t remainder = 0;
        // Leading zero limbs are skipped for speed but stay in the list, because a limb's index
        // fixes its decimal place.
        for (std::size_t i = start; i < limbs.size(); ++i) {
            const std::uint64_t cur = remainder * limb_base + limbs[i];
            limbs[i] = static_cast<std::uint32_t>(cur >> shift);
            remainder = cur & mask;
        }
        if (remainder != 0) limbs.push_back(static_cast<std::uint32_t>((remainder * limb_base) >> shift));
        while (start < limbs.size() && limbs[start] == 0) ++start;
        e += shift;
    }

    decimal_float out;
    std::size_t first = 0;
    while (first < integer_limbs && limbs[first] == 0) ++first;
    if (first < integer_limbs) {
        append_limb(out.digits, limbs[first], false);
        for (std::size_t i = first + 1; i < limbs.size(); ++i) append_limb(out.digits, limbs[i], true);
        // Each fraction limb contributed exactly nine digits; the rest belong to the integer part.
        std::size_t integer_digits = out.digits.size() - 9 * (limbs.size() - integer_limbs);
        out.exponent10 = static_cast<long long>(integer_digits) - 1;
    } else {
        std::string fraction;
        for (std::size_t i = integer_limbs; i < limbs.size(); ++i) append_limb(fraction, limbs[i], true);
        // A nonzero digit exists, as the mantissa is not zero. For 0.0625 the fraction is
        // "062500000": one zero, so the digits become "625" and exponent10 is -2.
        const std::size_t zeros = fraction.find_first_not_of('0');
        out.digits.assign(fraction, zeros, std::string::npos);
        out.exponent10 = -static_cast<long long>(zeros) - 1;
    }
    while (out.digits.size() > 1 && out.digits.back() == '0') out.digits.pop_back();
    return out;
}

// Keeps the first keep digits, with exact ties going to the even digit: for one digit, "25" gives
// "2", "35" gives "4" and "251" gives "3". With keep 0 the result is either zero or a 1 one place
// higher.
void round_decimal(decimal_float& value, long long keep) {
    const auto size = static_cast<long long>(value.digits.size());
    if (value.digits == "0" || keep >= size) return;
    // The value is then less than a tenth of the rounding unit, so it cannot round up.
    if (keep < 0) {
        value = {"0", 0};
        return;
    }
    const auto cut = static_cast<std::size_t>(keep);
    const char next = value.digits[cut];
    const bool more_after = cut + 1 < value.digits.size(); // no trailing zeros: something nonzero
    const bool last_odd = cut > 0 && ((value.digits[cut - 1] - '0') & 1) != 0;
    const bool up = next > '5' || (next == '5' && (more_after || last_odd));
    value.digits.resize(cut);
    if (up) {
        std::size_t i = value.digits.size();
        while (i > 0 && value.digits[i - 1] == '9') --i;
        // All kept digits were nines, or none were kept: "996" cut to two digits becomes "1" with
        // the exponent raised by one.
        if (i == 0) {
            value.digits = "1";
            value.exponent10 += 1;
        } else {
            ++value.digits[i - 1];
            // The nines passed over would become trailing zeros, so they are cut off: "1996" to
            // three digits gives "2".
            value.digits.resize(i);
        }
    }
    while (value.digits.size() > 1 && value.digits.back() == '0') value.digits.pop_back();
    if (value.digits.empty()) value = {"0", 0};
}

} // namespace tw::log
