#pragma once
// The shapes of the embedded game mapping (the tables themselves: game_mapping.hpp). How many
// functions and translation rows there are is the data's: game_mapping_rows and
// rva_translation_rows come with the generated tables.
#include <cstdint>
#include <span>
#include <string_view>

namespace tw::game {

// One mapped game function. Both texts point at NUL-terminated constant storage.
struct mapping_entry {
    std::string_view name;      // the scripting-API name, e.g. "server.getPlayers"
    std::uint32_t rva;          // first byte of the function in that build's executable
    std::uint32_t size;         // code size in bytes (carried along, read by nothing)
    std::string_view signature; // byte signature of the function's first bytes (16 to 64)
    std::uint64_t group;        // client rows: topic group 0 to 4; server rows: 0
};

// The mapping of one executable: its file digest and its functions in the fixed order.
struct game_mapping {
    std::string_view expected_digest; // SHA-256 of the whole file, 64 lower-case hex digits
    std::span<const mapping_entry> entries;
};

// Client RVAs from <= r < from + length correspond to server RVA to + (r - from).
struct translation_range {
    std::uint32_t from;
    std::uint32_t to;
    std::uint32_t length;
};

} // namespace tw::game
