#pragma once
// Wide text (UTF-16 where wchar_t has 16 bits, as on Windows; UTF-32 otherwise) to UTF-8,
// whole: surrogate pairs become one character, unpaired surrogates and values past U+10FFFF
// become U+FFFD. No locale is involved.
#include <cstddef>
#include <string>

namespace tw::log {

// Appends the UTF-8 of one code point (at most 4 bytes) to out; returns the byte count.
std::size_t append_utf8(std::string& out, char32_t code_point);

// Appends the UTF-8 of the NUL-terminated text, at most max_bytes of it and never a part of a
// character; reads no unit past the ones it converts (and the one that ends the text).
void append_wide_as_utf8(std::string& out, const wchar_t* text, std::size_t max_bytes);

// The code point of a single %lc argument: a lone surrogate is U+FFFD.
char32_t wide_char_code_point(unsigned value);

} // namespace tw::log
