#pragma once
// Carrying client-build RVAs over to the server build through the translation table.
#include <cstdint>
#include <span>

#include "runtime/game/mapping_types.hpp"

namespace tw::game {

// Server-build RVA of client-build RVA rva through rows (sorted by ascending from, not
// overlapping), or 0 when there is none: rva in a gap, beyond the last row, or translating to
// 0. Binary search over rows; every probe of a row is counted in *probes when given
// (at most floor(log2 n) + 1 for n rows). No allocation, no lock.
std::uint32_t translate_rva(std::span<const translation_range> rows, std::uint32_t rva,
                            unsigned* probes = nullptr) noexcept;

// translate_rva over the embedded rva_translation.
std::uint32_t translate_client_rva(std::uint32_t rva, unsigned* probes = nullptr) noexcept;

} // namespace tw::game
