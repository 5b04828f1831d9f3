#pragma once
// The shapes of the embedded game mapping (the tables themselves: game_mapping.hpp).
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tw::game {

inline constexpr std::size_t game_mapping_rows = 194;
inline constexpr std::size_t rva_translation_rows = 23770;

// One mapped game function. Both texts point at NUL-terminated constant storage.
struct mapping_entry {
    std::string_view name;      // the scripting-API name, e.g. "server.getPlayers"
    std::uint32_t rva;          // first byte of the function in that build's executable
    std::uint32_t size;         // code size in bytes (carried along, read by nothing)
    std::string_view signature; // byte signature of the first 16 bytes
    std::uint64_t group;        // client rows: topic group 0 to 4; server rows: 0
};

// The mapping of one executable: its file digest and its functions in the fixed order.
struct game_mapping {
    std::string_view expected_digest; // SHA-256 of the whole file, 64 lower-case hex digits
    std::array<mapping_entry, game_mapping_rows> entries;
};

// Client RVAs from <= r < from + length correspond to server RVA to + (r - from).
struct translation_range {
    std::uint32_t from;
    std::uint32_t to;
    std::uint32_t length;
};

} // namespace tw::game
