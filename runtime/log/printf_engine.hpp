#pragma once
// The runtime's own printf formatter (C99 directives), used for every log message instead of
// the C library's: that one overflows its stack on large widths, fails on 2 GiB outputs,
// writes wide text through the C locale and honours %n.
//
// What it does beyond the C standard's minimum, where the standard leaves a choice:
//  - %ls and %lc are converted to UTF-8 (wchar_t is UTF-16 on Windows, UTF-32 elsewhere;
//    unpaired surrogates and values past U+10FFFF become U+FFFD). A precision on %ls counts
//    output bytes and never cuts a character.
//  - %n is left out of the text: its pointer argument is taken and never written.
//  - %p is "0x" and lower-case hex digits ("0x0" for null); %s and %ls of null are "(null)".
//  - An unknown conversion, a length modifier that does not belong to its conversion, a width
//    or precision above INT_MAX in the format, or a "%" at the end rejects the whole format.
//  - %a of a double is 0x1.hhhp+e (0x0.hhhp-1022 below the normal range); %La uses the
//    leading digit of the 64-bit significand (0x8p-3 for 1).
// Padding and long digit runs are written as fills, never built on the stack.
#include <cstddef>
#include <cstdint>

namespace tw::log {

enum class length_modifier : unsigned char { none, hh, h, l, ll, j, z, t, L };

// Where the directives take their arguments from: a va_list in the runtime, generated
// values in the fuzzer. Integers come as the bits of the type the modifier names (the
// formatter narrows hh and h itself).
class format_arguments {
public:
    virtual std::uintmax_t integer(length_modifier length, bool is_signed) = 0;
    virtual int int_value() = 0;              // '*' and %c
    virtual unsigned wide_char() = 0;         // %lc (wint_t)
    virtual double real() = 0;
    virtual long double long_real() = 0;
    virtual const char* text() = 0;           // %s
    virtual const wchar_t* wide_text() = 0;   // %ls
    virtual const void* pointer() = 0;        // %p and %n

protected:
    ~format_arguments() = default;
};

// Where the text goes: counted in the measuring pass, stored in the second.
class format_sink {
public:
    virtual void put(const char* bytes, std::size_t count) = 0;
    virtual void fill(char c, std::size_t count) = 0;

protected:
    ~format_sink() = default;
};

// Formats into sink; false when the format is rejected (the sink may have received part of
// the text). May throw std::bad_alloc (wide text and long doubles use the heap).
bool format_printf(format_sink& sink, const char* format, format_arguments& args);

} // namespace tw::log
