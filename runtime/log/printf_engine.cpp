/*
 * Walks a printf format once, passing plain text straight to the sink and parsing each % directive
 * into a record of flags, width, precision, length and conversion. The conversion picks a
 * formatter, which takes its argument, describes the output as runs of text and fills, and leaves
 * width and justification to emit_padded. Arguments are taken strictly in format order: a '*'
 * width, then a '*' precision, then the value. No state survives a call, so two runs over equal
 * arguments give the same bytes, which measuring before writing depends on.
 */
#include "runtime/log/printf_engine.hpp"

#include "runtime/log/float_digits.hpp"
#include "runtime/log/wide_utf8.hpp"

#include <climits>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace tw::log {

namespace {

// Both minus and zero can be set at once; the formatters then let minus win. The width is held in
// 64 bits because a '*' argument of INT_MIN becomes 2147483648, which an int cannot hold.
struct directive {
    bool minus = false, plus = false, space = false, hash = false, zero = false;
    std::uint64_t width = 0;
    long long precision = -1; // -1: none given
    length_modifier length = length_modifier::none;
    char conversion = 0;
};

// One directive's output as a few runs of text and fills: "prefix" (sign, 0x) goes before a
// zero padding, "body" after it. Nothing here copies the text, so the strings a layout
// points into must outlive its emission.
class layout {
public:
    void text(std::string_view t) {
        // Empty text takes no run, so callers can pass an empty sign without using up a slot. A
        // null text pointer in a run is what marks it as a fill.
        if (!t.empty()) add({t.data(), t.size(), 0});
    }
    void fill(char c, std::uint64_t count) {
        if (count != 0) add({nullptr, count, c});
    }
    std::uint64_t size() const {
        std::uint64_t total = 0;
        for (int i = 0; i < count_; ++i) total += runs_[i].count;
        return total;
    }
    void emit(format_sink& sink) const {
        for (int i = 0; i < count_; ++i) {
            if (runs_[i].text != nullptr) sink.put(runs_[i].text, static_cast<std::size_t>(runs_[i].count));
            else sink.fill(runs_[i].fill, static_cast<std::size_t>(runs_[i].count));
        }
    }

private:
    struct run {
        const char* text;
        std::uint64_t count;
        char fill;
    };
    void add(run r) {
        // Runs beyond max_runs are dropped without notice, from size() as well as from emit(), so
        // a layout that gains pieces must still fit the array.
        if (count_ < max_runs) runs_[count_++] = r;
    }
    static constexpr int max_runs = 12; // the longest layout (%f) has 8
    run runs_[max_runs]{};
    int count_ = 0;
};

// With width 8, -42 has the prefix "-" and the body "42", which leaves 5 bytes of padding: "-42
// " with minus, "-0000042" with zero_pad and "     -42" otherwise. Output wider than the width is
// never cut; the comparison before the subtraction keeps the unsigned padding from wrapping.
void emit_padded(format_sink& sink, const directive& d, const layout& prefix, const layout& body,
                 bool zero_pad) {
    const std::uint64_t size = prefix.size() + body.size();
    const std::uint64_t pad = d.width > size ? d.width - size : 0;
    if (d.minus) {
        prefix.emit(sink);
        body.emit(sink);
        sink.fill(' ', static_cast<std::size_t>(pad));
    } else if (zero_pad) {
        prefix.emit(sink);
        sink.fill('0', static_cast<std::size_t>(pad));
        body.emit(sink);
    } else {
        sink.fill(' ', static_cast<std::size_t>(pad));
        prefix.emit(sink);
        body.emit(sink);
    }
}

// Text is padded with spaces even when the 0 flag is given.
void emit_text(format_sink& sink, const directive& d, std::string_view text) {
    layout body;
    body.text(text);
    emit_padded(sink, d, layout{}, body, false);
}

// Digits as written into a small buffer, least significant last.
struct digit_buffer {
    // The longest content is a 64-bit value in octal, 22 digits. view() points into this object,
    // so it must stay alive and unchanged until the layout that uses it is emitted.
    char chars[72];
    int count = 0;
    std::string_view view() const { return {chars + sizeof chars - count, static_cast<std::size_t>(count)}; }
};

// Zero gives no digits at all, and each caller supplies its own "0" where one is wanted. That is
// what lets "%.0d" of 0 print nothing.
digit_buffer to_digits(std::uintmax_t value, unsigned base, bool upper) {
    const char* symbols = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    digit_buffer out;
    for (; value != 0; value /= base) out.chars[sizeof out.chars - ++out.count] = symbols[value % base];
    return out;
}

// Brings the widened bits back to the type the modifier names: 300 under %hhd keeps its low byte,
// 44, and 255 under %hhd becomes -1. The width of long follows the platform, 32 bits on Windows.
std::intmax_t narrow_signed(std::uintmax_t raw, length_modifier length) {
    switch (length) {
    case length_modifier::hh: return static_cast<signed char>(raw);
    case length_modifier::h: return static_cast<short>(raw);
    case length_modifier::l: return static_cast<long>(raw);
    case length_modifier::ll: return static_cast<long long>(raw);
    case length_modifier::j: return static_cast<std::intmax_t>(raw);
    case length_modifier::z: return static_cast<std::make_signed_t<std::size_t>>(raw);
    case length_modifier::t: return static_cast<std::ptrdiff_t>(raw);
    default: return static_cast<int>(raw);
    }
}

// Cuts off the bits above the named type, so -1 passed to %hhu prints 255 and to %u prints
// 4294967295.
std::uintmax_t narrow_unsigned(std::uintmax_t raw, length_modifier length) {
    switch (length) {
    case length_modifier::hh: return static_cast<unsigned char>(raw);
    case length_modifier::h: return static_cast<unsigned short>(raw);
    case length_modifier::l: return static_cast<unsigned long>(raw);
    case length_modifier::ll: return static_cast<unsigned long long>(raw);
    case length_modifier::j: return raw;
    case length_modifier::z: return static_cast<std::size_t>(raw);
    case length_modifier::t: return static_cast<std::make_unsigned_t<std::ptrdiff_t>>(raw);
    default: return static_cast<unsigned>(raw);
    }
}

std::string_view sign_text(const directive& d, bool negative) {
    return negative ? "-" : d.plus ? "+" : d.space ? " " : "";
}

// d i o u x X p
void format_integer(format_sink& sink, const directive& d, format_arguments& args) {
    const char c = d.conversion;
    bool negative = false;
    std::uintmax_t magnitude = 0;
    if (c == 'p') {
        magnitude = reinterpret_cast<std::uintptr_t>(args.pointer());
    } else if (c == 'd' || c == 'i') {
        const std::intmax_t v = narrow_signed(args.integer(d.length, true), d.length);
        negative = v < 0;
        // Negating in unsigned arithmetic also covers the smallest value: -v would overflow for
        // INTMAX_MIN, while 0 minus its bits gives 2^63.
        magnitude = negative ? std::uintmax_t{0} - static_cast<std::uintmax_t>(v) : static_cast<std::uintmax_t>(v);
    } else {
        magnitude = narrow_unsigned(args.integer(d.length, false), d.length);
    }
    const unsigned base = c == 'o' ? 8 : (c == 'x' || c == 'X' || c == 'p') ? 16 : 10;
    const digit_buffer digits = to_digits(magnitude, base, c == 'X');

    // Without a precision at least one digit is shown, so 0 prints "0". The zeros make up the
    // difference between precision and digits: "%.5d" of 42 has 2 digits and gets 3 zeros,
    // "00042".
    const std::uint64_t precision = d.precision < 0 ? 1 : static_cast<std::uint64_t>(d.precision);
    std::uint64_t zeros = precision > static_cast<std::uint64_t>(digits.count) ? precision - digits.count : 0;
    // "%#o" of 8 has the digits "10" and becomes "010". Zeros already added by the precision serve
    // as the leading 0, so no further one is put in front.
    if (c == 'o' && d.hash && zeros == 0) zeros = 1; // the first digit is then a 0

    layout prefix;
    if (c == 'd' || c == 'i') prefix.text(sign_text(d, negative));
    // A zero under "%#x" gets no prefix, whereas %p has one for every value, null included.
    if (c == 'p' || (d.hash && magnitude != 0 && (c == 'x' || c == 'X'))) prefix.text(c == 'X' ? "0X" : "0x");
    layout body;
    body.fill('0', zeros);
    body.text(digits.view());
    // An explicit precision switches the 0 flag off for integers: "%08.3d" of 5 is five spaces and
    // "005".
    emit_padded(sink, d, prefix, body, d.zero && !d.minus && d.precision < 0);
}

// Digit positions from..to (exclusive) of d0 d1 d2 ...: zeros before the first and past the
// last digit.
void digit_range(layout& out, const std::string& digits, long long from, long long to) {
    // For the digits "5" and the range -2 to 2 this gives two zeros, the 5 and one more zero. Each
    // of the three steps moves from forward, so a range that lies wholly before or after the
    // stored digits falls through to fills alone.
    if (to <= from) return;
    const auto size = static_cast<long long>(digits.size());
    if (from < 0) {
        out.fill('0', static_cast<std::uint64_t>((to < 0 ? to : 0) - from));
        from = 0;
    }
    if (from < to && from < size) {
        const long long end = to < size ? to : size;
        out.text(std::string_view(digits).substr(static_cast<std::size_t>(from), static_cast<std::size_t>(end - from)));
        from = end;
    }
    if (from < to) out.fill('0', static_cast<std::uint64_t>(to - from));
}

// exponent10 is the decimal place of the first digit, so e + 1 digits stand before the point. The
// digits "12345" with e = 3 give "1234.5" for one fraction digit; "5" with e = -3 gives "0.0050"
// for four, as the fraction then starts at position -2.
void fixed_layout(layout& body, const decimal_float& v, long long fraction_digits, bool point) {
    const long long e = v.exponent10;
    if (e >= 0) digit_range(body, v.digits, 0, e + 1);
    else body.text("0");
    if (fraction_digits > 0 || point) body.text(".");
    digit_range(body, v.digits, e + 1, e + 1 + fraction_digits);
}

void exponent_layout(layout& body, const decimal_float& v, long long fraction_digits, bool point, bool upper,
                     digit_buffer& exponent) {
    body.text(std::string_view(v.digits).substr(0, 1));
    if (fraction_digits > 0 || point) body.text(".");
    digit_range(body, v.digits, 1, 1 + fraction_digits);
    const long long e = v.exponent10;
    body.text(upper ? "E" : "e");
    body.text(e < 0 ? "-" : "+");
    // The digits go into the caller's buffer because body keeps pointing at them after this
    // function returns. The exponent is written with at least two digits: 5 becomes "05", and 0,
    // for which to_digits yields nothing, becomes "00".
    exponent = to_digits(static_cast<std::uintmax_t>(e < 0 ? -e : e), 10, false);
    if (exponent.count < 2) body.text(exponent.count == 0 ? "00" : "0");
    body.text(exponent.view());
}

void format_hex_float(const binary_float& b, bool is_long, const directive& d, bool upper, layout& body,
                      digit_buffer& fraction_text, digit_buffer& exponent_text) {
    // After the leading digit a double has 52 fraction bits, 13 hex digits, and the 64-bit
    // significand of a long double has 60, which is 15.
    const int nibbles = is_long ? 15 : 13;
    std::uint64_t lead = 0, fraction = 0;
    long long exponent = 0;
    if (b.mantissa != 0) {
        if (is_long) {
            lead = b.mantissa >> 60;
            fraction = b.mantissa & ((std::uint64_t{1} << 60) - 1);
            // A biased exponent of 0 marks a subnormal, which shares the scale of biased exponent
            // 1. The further -3 is there because the leading hex digit holds four significand
            // bits, three more than the single bit before the binary point.
            exponent = (b.biased_exponent == 0 ? 1 : b.biased_exponent) - 16383 - 3;
        } else {
            lead = b.biased_exponent == 0 ? 0 : 1;
            fraction = b.mantissa & ((std::uint64_t{1} << 52) - 1);
            exponent = (b.biased_exponent == 0 ? 1 : b.biased_exponent) - 1023;
        }
    }
    int shown = nibbles;
    // Rounds to the nearest shown digit, ties to even. 1.09375 is 0x1.18p+0; for "%.1a" kept is
    // 0x11 and rest is exactly half, so the odd kept goes up to 0x12 and the text is 0x1.2p+0.
    // Leading digit and fraction are joined in one number so that a carry runs into the lead: a
    // double's lead may then be 2, as in 0x2p+0 for "%.0a" of 1.5. drop is at least 4 here, so the
    // shift by drop - 1 is valid.
    if (d.precision >= 0 && d.precision < nibbles) {
        shown = static_cast<int>(d.precision);
        const int drop = 4 * (nibbles - shown);
        const std::uint64_t rest = fraction & ((std::uint64_t{1} << drop) - 1);
        const std::uint64_t half = std::uint64_t{1} << (drop - 1);
        std::uint64_t kept = (lead << (4 * shown)) | (fraction >> drop);
        if (rest > half || (rest == half && (kept & 1) != 0)) ++kept;
        lead = kept >> (4 * shown);
        fraction = kept & ((std::uint64_t{1} << (4 * shown)) - 1);
        if (is_long && lead > 15) { // 0x10.00 is written 0x1.00 four binary places up
            lead = 1;
            exponent += 4;
        }
    } else if (d.precision < 0) {
        // Without a precision trailing zero digits are removed, and the fraction is shifted along
        // so that its lowest nibble is always the last one shown: 1.5 ends up as 0x1.8p+0.
        while (shown > 0 && (fraction & 0xF) == 0) {
            fraction >>= 4;
            --shown;
        }
    }
    const char* symbols = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    body.text(std::string_view(symbols + lead, 1));
    const long long extra = d.precision > nibbles ? d.precision - nibbles : 0;
    if (shown > 0 || extra > 0 || d.hash) body.text(".");
    fraction_text.count = 0;
    for (int i = 0; i < shown; ++i) {
        fraction_text.chars[sizeof fraction_text.chars - ++fraction_text.count] = symbols[fraction & 0xF];
        fraction >>= 4;
    }
    body.text(fraction_text.view());
    body.fill('0', static_cast<std::uint64_t>(extra));
    body.text(upper ? "P" : "p");
    body.text(exponent < 0 ? "-" : "+");
    exponent_text = to_digits(static_cast<std::uintmax_t>(exponent < 0 ? -exponent : exponent), 10, false);
    body.text(exponent_text.count == 0 ? std::string_view("0") : exponent_text.view());
}

// f F e E g G a A
void format_float(format_sink& sink, const directive& d, format_arguments& args) {
    const bool is_long = d.length == length_modifier::L;
    const binary_float b = is_long ? split_long_double(args.long_real()) : split_double(args.real());
    const char c = d.conversion;
    const bool upper = c == 'F' || c == 'E' || c == 'G' || c == 'A';
    layout prefix;
    // The sign comes from the sign flag and not from a comparison with zero, so negative zero
    // keeps its "-".
    prefix.text(sign_text(d, b.negative));
    layout body;
    if (b.kind != float_kind::finite) {
        body.text(b.kind == float_kind::infinite ? (upper ? "INF" : "inf") : (upper ? "NAN" : "nan"));
        // Infinity and NaN are padded with spaces even under the 0 flag, as zeros in front of
        // letters would not read as a number.
        emit_padded(sink, d, prefix, body, false);
        return;
    }
    // These buffers and v are declared out here because body only points into them; they have to
    // last until emit_padded at the end of the function.
    digit_buffer fraction_text, exponent_text;
    decimal_float v;
    if (c == 'a' || c == 'A') {
        prefix.text(upper ? "0X" : "0x");
        format_hex_float(b, is_long, d, upper, body, fraction_text, exponent_text);
    } else {
        v = exact_decimal(b.mantissa, b.exponent2);
        const long long precision = d.precision < 0 ? 6 : d.precision;
        if (c == 'f' || c == 'F') {
            // Keeps the e + 1 digits before the point plus the fraction. For small values the
            // count can be zero or negative: 0.001 under "%.1f" gives -3 + 1 + 1 = -1. The layout
            // must be made after rounding, since a carry can add a leading digit, as when 9.99
            // becomes 10.0.
            round_decimal(v, v.exponent10 + 1 + precision);
            fixed_layout(body, v, precision, d.hash);
        } else if (c == 'e' || c == 'E') {
            round_decimal(v, precision + 1);
            exponent_layout(body, v, precision, d.hash, upper, exponent_text);
        } else {
            const long long p = precision == 0 ? 1 : precision;
            round_decimal(v, p);
            // The choice of style uses the exponent after rounding: 999999.5 under %g rounds to
            // 1000000, so x is 6, no longer below p = 6, and the result is 1e+06.
            const long long x = v.exponent10;
            const auto significant = static_cast<long long>(v.digits.size());
            if (p > x && x >= -4) {
                // wanted is the fraction length that fills p significant digits, available what
                // the stored digits really provide. For the digits "15" with x = 0 and p = 6 these
                // are 5 and 1, so %g prints "1.5" and "%#g" prints "1.50000".
                const long long wanted = p - 1 - x;
                const long long available = significant - 1 - x > 0 ? significant - 1 - x : 0;
                fixed_layout(body, v, d.hash || available > wanted ? wanted : available, d.hash);
            } else {
                const long long wanted = p - 1;
                exponent_layout(body, v, d.hash || significant - 1 > wanted ? wanted : significant - 1, d.hash,
                                c == 'G', exponent_text);
            }
        }
    }
    // Unlike for integers, a precision does not cancel the 0 flag here.
    emit_padded(sink, d, prefix, body, d.zero && !d.minus);
}

// The character travels as a string with a length, so a 0 argument puts a real NUL byte into the
// message instead of ending it. A precision has no effect on it.
void format_char(format_sink& sink, const directive& d, format_arguments& args) {
    std::string text;
    if (d.length == length_modifier::l) {
        append_utf8(text, wide_char_code_point(args.wide_char()));
    } else {
        text.push_back(static_cast<char>(static_cast<unsigned char>(args.int_value())));
    }
    emit_text(sink, d, text);
}

void format_string(format_sink& sink, const directive& d, format_arguments& args) {
    constexpr std::string_view null_text = "(null)";
    const std::uint64_t limit = d.precision < 0 ? UINT64_MAX : static_cast<std::uint64_t>(d.precision);
    if (d.length == length_modifier::l) {
        const wchar_t* wide = args.wide_text();
        std::string text;
        if (wide == nullptr) text = null_text.substr(0, limit < null_text.size() ? limit : null_text.size());
        else append_wide_as_utf8(text, wide, limit > SIZE_MAX ? SIZE_MAX : static_cast<std::size_t>(limit));
        emit_text(sink, d, text);
        return;
    }
    const char* s = args.text();
    if (s == nullptr) {
        emit_text(sink, d, null_text.substr(0, limit < null_text.size() ? limit : null_text.size()));
        return;
    }
    // The limit is tested before the byte is read, so a char array without a terminator is allowed
    // as long as the precision does not exceed its length.
    std::size_t length = 0;
    while (length < limit && s[length] != 0) ++length; // never past the precision
    emit_text(sink, d, std::string_view(s, length));
}

// Having no digits at all is valid and gives 0, which makes "%.f" a precision of 0. The bound is
// checked after every digit, so value never grows far enough to overflow.
bool read_number(const char*& p, std::uint64_t& value) {
    value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        value = value * 10 + static_cast<unsigned>(*p - '0');
        if (value > static_cast<std::uint64_t>(INT_MAX)) return false;
    }
    return true;
}

// Moves p past the modifier only. When the format ends after an 'h' or 'l', p rests on the
// terminator, which is then classified as an invalid conversion.
length_modifier read_length(const char*& p) {
    switch (*p) {
    case 'h':
        if (*++p == 'h') {
            ++p;
            return length_modifier::hh;
        }
        return length_modifier::h;
    case 'l':
        if (*++p == 'l') {
            ++p;
            return length_modifier::ll;
        }
        return length_modifier::l;
    case 'j': ++p; return length_modifier::j;
    case 'z': ++p; return length_modifier::z;
    case 't': ++p; return length_modifier::t;
    case 'L': ++p; return length_modifier::L;
    default: return length_modifier::none;
    }
}

enum class conversion_class { integer, floating, character, string, pointer, count, percent, invalid };

conversion_class classify(char c) {
    switch (c) {
    case 'd': case 'i': case 'o': case 'u': case 'x': case 'X': return conversion_class::integer;
    case 'f': case 'F': case 'e': case 'E': case 'g': case 'G': case 'a': case 'A': return conversion_class::floating;
    case 'c': return conversion_class::character;
    case 's': return conversion_class::string;
    case 'p': return conversion_class::pointer;
    case 'n': return conversion_class::count;
    case '%': return conversion_class::percent;
    default: return conversion_class::invalid;
    }
}

// An l is accepted for floating conversions and changes nothing, as format_float looks only for L.
// Checking before any value is taken keeps an argument from being read with a type its conversion
// does not have.
bool length_fits(conversion_class k, length_modifier m) {
    using lm = length_modifier;
    switch (k) {
    case conversion_class::integer:
    case conversion_class::count: return m != lm::L;
    case conversion_class::floating: return m == lm::none || m == lm::l || m == lm::L;
    case conversion_class::character:
    case conversion_class::string: return m == lm::none || m == lm::l;
    case conversion_class::pointer:
    case conversion_class::percent: return m == lm::none;
    default: return false;
    }
}

} // namespace

bool format_printf(format_sink& sink, const char* format, format_arguments& args) {
    const char* p = format;
    while (*p != 0) {
        if (*p != '%') {
            const char* run = p;
            while (*p != 0 && *p != '%') ++p;
            sink.put(run, static_cast<std::size_t>(p - run));
            continue;
        }
        ++p;
        directive d;
        // Flags may come in any order and may repeat. A leading 0 is consumed here as a flag, so
        // "%08d" reaches the width parser as 8.
        for (;; ++p) {
            if (*p == '-') d.minus = true;
            else if (*p == '+') d.plus = true;
            else if (*p == ' ') d.space = true;
            else if (*p == '#') d.hash = true;
            else if (*p == '0') d.zero = true;
            else break;
        }
        if (*p == '*') {
            ++p;
            const int w = args.int_value();
            // A negative '*' width means left-justified in its absolute value: -6 sets minus and a
            // width of 6. The unsigned subtraction also handles INT_MIN.
            if (w < 0) d.minus = true;
            d.width = w < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(static_cast<long long>(w))
                            : static_cast<std::uint64_t>(w);
        } else if (!read_number(p, d.width)) {
            return false;
        }
        if (*p == '.') {
            ++p;
            if (*p == '*') {
                ++p;
                const int v = args.int_value();
                // A negative '*' precision counts as none given, so the conversion's default
                // applies.
                d.precision = v < 0 ? -1 : v;
            } else {
                std::uint64_t v = 0;
                if (!read_number(p, v)) return false;
                d.precision = static_cast<long long>(v);
            }
        }
        d.length = read_length(p);
        d.conversion = *p;
        const conversion_class kind = classify(d.conversion);
        // This runs before p moves on, so a format that ends inside a directive is rejected at its
        // terminator and p never passes the end.
        if (kind == conversion_class::invalid || !length_fits(kind, d.length)) return false;
        ++p;
        switch (kind) {
        case conversion_class::integer:
        case conversion_class::pointer: format_integer(sink, d, args); break;
        case conversion_class::floating: format_float(sink, d, args); break;
        case conversion_class::character: format_char(sink, d, args); break;
        case conversion_class::string: format_string(sink, d, args); break;
        // The pointer still has to be taken, or each later directive would receive the argument
        // before its own.
        case conversion_class::count: (void)args.pointer(); break; // never written
        default: sink.put("%", 1); break;
        }
    }
    return true;
}

} // namespace tw::log
