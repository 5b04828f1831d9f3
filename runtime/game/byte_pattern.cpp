// parse_pattern and matches_at.
#include "runtime/game/byte_pattern.hpp"

#include <cctype>

namespace tw::game {
namespace {

int hex_value(char c) noexcept {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

} // namespace

std::optional<byte_pattern> parse_pattern(const char* text, std::size_t length) {
    if (text == nullptr) {
        return std::nullopt;
    }
    byte_pattern pattern;
    std::size_t pos = 0;
    while (pos < length) {
        while (pos < length && std::isspace(static_cast<unsigned char>(text[pos])) != 0) {
            ++pos;
        }
        // Trailing white space ends the text without starting a token.
        if (pos == length) {
            break;
        }
        // Past the limit the text fails anyway; stop before it can grow without bound.
        if (pattern.bytes.size() == max_pattern_bytes) {
            return std::nullopt;
        }
        if (text[pos] == '?') {
            pattern.bytes.push_back(0);
            pattern.mask.push_back(0);
            pos += (pos + 1 < length && text[pos + 1] == '?') ? 2 : 1;
            continue;
        }
        if (pos + 1 == length) {
            return std::nullopt;
        }
        // The two digits must be adjacent: in "4 8B" the space gives -1 and the parse fails.
        const int high = hex_value(text[pos]);
        const int low = hex_value(text[pos + 1]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        pattern.bytes.push_back(static_cast<std::uint8_t>(high * 16 + low));
        pattern.mask.push_back(1);
        pos += 2;
    }
    if (pattern.bytes.empty()) {
        return std::nullopt;
    }
    return pattern;
}

bool matches_at(const byte_pattern& pattern, const void* address, std::uint64_t length) noexcept {
    if (address == nullptr) {
        return false;
    }
    const std::size_t count = pattern.bytes.size();
    // Checked before any read; a mask shorter than bytes is refused because the loop indexes both
    // by i.
    if (length < count || pattern.mask.size() < count) {
        return false;
    }
    const auto* bytes = static_cast<const std::uint8_t*>(address);
    for (std::size_t i = 0; i < count; ++i) {
        if (pattern.mask[i] != 0 && bytes[i] != pattern.bytes[i]) {
            return false;
        }
    }
    return true;
}

} // namespace tw::game
