#include "runtime/game/rva_translation.hpp"

#include "runtime/game/game_mapping.hpp"

namespace tw::game {

// A search over n rows probes at most floor(log2 n) + 1 of them: 15 up to 32767 rows.

std::uint32_t translate_rva(std::span<const translation_range> rows, std::uint32_t rva,
                            unsigned* probes) noexcept {
    std::size_t lo = 0;
    std::size_t hi = rows.size();
    unsigned count = 0;
    std::uint32_t result = 0;
    while (lo < hi) {
        const std::size_t mid = (lo + hi) / 2;
        const translation_range& row = rows[mid];
        ++count;
        if (rva < row.from) {
            hi = mid;
        } else if (rva < static_cast<std::uint32_t>(row.from + row.length)) {
            // Unsigned 32-bit arithmetic on purpose: the table's own sums, wrapping included.
            result = static_cast<std::uint32_t>(row.to + (rva - row.from));
            break;
        } else {
            lo = mid + 1;
        }
    }
    if (probes != nullptr) *probes = count;
    return result;
}

std::uint32_t translate_client_rva(std::uint32_t rva, unsigned* probes) noexcept {
    return translate_rva(rva_translation, rva, probes);
}

} // namespace tw::game
