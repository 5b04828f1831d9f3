#pragma once
// Byte signatures: the bytes a game function begins with, some of them left open.
// Text form: tokens of two hex digits or a wildcard "??" (a lone "?" is one wildcard too),
// optionally separated by white space, e.g. "48 8B ?? C3" or "488B??C3".
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace tw::game {

inline constexpr std::size_t max_pattern_bytes = 64;

struct byte_pattern {
    std::vector<std::uint8_t> bytes; // value per token; 0 for a wildcard
    std::vector<std::uint8_t> mask;  // 1 where the byte must equal bytes[i], 0 for a wildcard
};

// The pattern of text[0, length), or nothing when the text is malformed, null, empty or
// holds more than max_pattern_bytes tokens.
std::optional<byte_pattern> parse_pattern(const char* text, std::size_t length);
inline std::optional<byte_pattern> parse_pattern(std::string_view text) {
    return parse_pattern(text.data(), text.size());
}

// Whether the bytes at address agree with pattern; length is the number of bytes available
// there. Reads nothing when address is null or length is shorter than the pattern; the
// caller makes sure the bytes are readable (is_readable).
bool matches_at(const byte_pattern& pattern, const void* address, std::uint64_t length) noexcept;

} // namespace tw::game
