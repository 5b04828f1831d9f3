#pragma once
// The stand-in game's text objects and the texts it starts with. Tests compare against these
// to see whether a text is still the game's own.
#include <cstddef>
#include <cstdint>

#include "standin/build_descriptor.hpp"

namespace tw::standin {

// A game text object: the game's own heap copy of a NUL-terminated text and its length
// (without the NUL). The text-assign function replaces both; nothing else writes them.
struct game_text {
    char* data;
    std::uint64_t size;
};
static_assert(sizeof(game_text) == 16, "a game text object is 16 bytes");

// Offsets of the two text objects inside every text structure.
inline constexpr std::size_t structure_text_offsets[2] = {16, 32};

// The texts the game starts with, per text structure in build_descriptor order
// (client RVAs 0xCEFDD0, 0xCF5F60, 0xCF41C0, 0xCEFE40): the text at +16, the text at +32.
inline constexpr const char* structure_texts[text_structure_count][2] = {
    {"Start Voyage", "Load Logbook"},
    {"Settings", "Controls"},
    {"Workbench", "Inventory"},
    {"Sea Chart", "Tide Table"},
};

// The current text object (client only): class word at 0, selector byte at 313, text
// objects at 352, 336 and 320.
inline constexpr std::size_t current_text_object_size = 384;
inline constexpr std::size_t current_object_selector_offset = 313;
inline constexpr std::size_t current_object_text_offsets[3] = {352, 336, 320};
inline constexpr const char* current_object_texts[3] = {
    "Harbour Master",
    "Dry Dock",
    "Lighthouse Keeper",
};

// Markable objects: first word the address of the markable class, mark field at 216, and
// at 8 the object's number (1 to markable_object_count).
inline constexpr std::size_t markable_object_mark_offset = 216;
inline constexpr std::size_t markable_object_number_offset = 8;

} // namespace tw::standin
