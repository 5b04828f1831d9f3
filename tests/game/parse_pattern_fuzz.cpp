// Fuzz entry point for parse_pattern: any byte string either fails or gives a well-formed
// pattern whose canonical text parses back to the same pattern. Linked into the pattern
// tests; built as a libFuzzer program as well when the compiler is clang.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "runtime/game/byte_pattern.hpp"

namespace {

[[noreturn]] void broken(const char* what) {
    std::fprintf(stderr, "parse_pattern invariant broken: %s\n", what);
    std::abort();
}

int hex_digits_in(const char* text, std::size_t size) {
    int n = 0;
    for (std::size_t i = 0; i < size; ++i) {
        const char c = text[i];
        n += (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    }
    return n;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto* text = reinterpret_cast<const char*>(data);
    const auto pattern = tw::game::parse_pattern(text, size);
    if (!pattern) {
        return 0;
    }
    const std::size_t n = pattern->bytes.size();
    if (n == 0 || n > tw::game::max_pattern_bytes || pattern->mask.size() != n) {
        broken("size");
    }
    int fixed = 0;
    std::string canonical;
    for (std::size_t i = 0; i < n; ++i) {
        if (pattern->mask[i] > 1) {
            broken("mask value");
        }
        if (pattern->mask[i] == 0 && pattern->bytes[i] != 0) {
            broken("wildcard byte not 0");
        }
        fixed += pattern->mask[i];
        char token[4];
        if (pattern->mask[i] != 0) {
            std::snprintf(token, sizeof(token), "%02X ", static_cast<unsigned>(pattern->bytes[i]));
        } else {
            std::snprintf(token, sizeof(token), "?? ");
        }
        canonical += token;
    }
    if (hex_digits_in(text, size) != 2 * fixed) {
        broken("every hex digit belongs to a fixed byte");
    }
    const auto again = tw::game::parse_pattern(canonical);
    if (!again || again->bytes != pattern->bytes || again->mask != pattern->mask) {
        broken("canonical text parses back");
    }
    return 0;
}
