/*
 * Turns wide characters into UTF-8 by computing the code point of each unit or surrogate pair,
 * replacing what is no valid character, and encoding it. The string conversion compares the
 * encoded size with the room left before it appends, so its limit falls between characters.
 */
#include "runtime/log/wide_utf8.hpp"

namespace tw::log {

namespace {

constexpr char32_t replacement = 0xFFFD;

[[maybe_unused]] constexpr bool is_high_surrogate(char32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
[[maybe_unused]] constexpr bool is_low_surrogate(char32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Must agree with the branches of append_utf8, which writes the bytes that are counted here.
std::size_t utf8_size(char32_t c) {
    return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
}

} // namespace

std::size_t append_utf8(std::string& out, char32_t c) {
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = replacement;
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
        return 1;
    }
    if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        return 2;
    }
    // U+20AC takes this branch: its bits split into 2, 2 and 0x2C, giving E2 82 AC.
    if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        return 3;
    }
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    return 4;
}

void append_wide_as_utf8(std::string& out, const wchar_t* text, std::size_t max_bytes) {
    std::size_t written = 0;
    for (std::size_t i = 0; written < max_bytes && text[i] != 0;) {
        char32_t c = static_cast<char32_t>(text[i]);
        std::size_t units = 1;
        if constexpr (sizeof(wchar_t) == 2) {
            c &= 0xFFFF;
            if (is_high_surrogate(c)) {
                // Reading one unit ahead is within the text, since text[i] is not the terminator.
                const char32_t low = static_cast<char32_t>(text[i + 1]) & 0xFFFF;
                if (is_low_surrogate(low)) {
                    // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. Without a matching low
                    // half units stays 1, and the next unit is converted on its own.
                    c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                    units = 2;
                }
            }
        }
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = replacement;
        const std::size_t size = utf8_size(c);
        // With a limit of 4, two three-byte characters yield only the first. written is below
        // max_bytes here, so the subtraction cannot wrap.
        if (size > max_bytes - written) return;
        written += append_utf8(out, c);
        i += units;
    }
}

char32_t wide_char_code_point(unsigned value) {
    const char32_t c = sizeof(wchar_t) == 2 ? (value & 0xFFFF) : value;
    return (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) ? replacement : c;
}

} // namespace tw::log
