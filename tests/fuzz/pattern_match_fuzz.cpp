// A signature parsed from the input's first line, matched at every offset of the rest (an
// exact-size copy, so no read past it goes unseen), against a byte-by-byte restatement.
#include "runtime/game/byte_pattern.hpp"

#include <cstdio>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::size_t split = 0;
    while (split < size && data[split] != '\n') ++split;
    const auto pattern = tw::game::parse_pattern(reinterpret_cast<const char*>(data), split);
    if (!pattern) return 0;
    const std::size_t from = split < size ? split + 1 : size;
    const std::vector<std::uint8_t> haystack(data + from, data + size);
    const std::size_t n = pattern->bytes.size();
    for (std::size_t at = 0; at <= haystack.size(); ++at) {
        const std::size_t available = haystack.size() - at;
        bool expected = available >= n;
        for (std::size_t i = 0; expected && i < n; ++i)
            expected = pattern->mask[i] == 0 || haystack[at + i] == pattern->bytes[i];
        const void* address = haystack.empty() ? nullptr : haystack.data() + at;
        if (address == nullptr) expected = false;
        if (tw::game::matches_at(*pattern, address, available) != expected) {
            std::fprintf(stderr, "matches_at disagrees at offset %zu\n", at);
            std::abort();
        }
    }
    // A length that claims less than the pattern reads nothing and never matches.
    if (n > 0 && !haystack.empty() && tw::game::matches_at(*pattern, haystack.data(), n - 1)) std::abort();
    return 0;
}
