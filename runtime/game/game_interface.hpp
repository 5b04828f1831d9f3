#pragma once
// What the runtime relies on finding in the game process. Every location is a client-build
// RVA, reached only through game_context::resolve (which also serves the server build), and
// every read or write of game memory is preceded by is_readable.
#include <cstddef>
#include <cstdint>

namespace tw::game {

// The per-frame function: a game thread runs it again and again; one run is one tick.
inline constexpr std::uint32_t per_frame_function_rva = 0x8DC720;

// Text structures: each holds one game text object at offset 16 and one at offset 32.
inline constexpr std::uint32_t text_structure_0_rva = 0xCEFDD0;
inline constexpr std::uint32_t text_structure_1_rva = 0xCF5F60;
inline constexpr std::uint32_t text_structure_2_rva = 0xCF41C0;
inline constexpr std::uint32_t text_structure_2_alt_rva = 0xCEFE40;
inline constexpr std::size_t structure_first_text_offset = 16;
inline constexpr std::size_t structure_second_text_offset = 32;

// The current text object: its first 8-byte word is the class address resolve(0xB792A0);
// its third texts for slots 0, 1, 2 lie at offsets 352, 336, 320; the selector byte at 313
// chooses the alternative structure for slot 2. The server build has no such class.
inline constexpr std::uint32_t text_object_class_rva = 0xB792A0;
inline constexpr std::size_t current_object_slot0_text_offset = 352;
inline constexpr std::size_t current_object_slot1_text_offset = 336;
inline constexpr std::size_t current_object_slot2_text_offset = 320;
inline constexpr std::size_t current_object_selector_offset = 313;

// Marked game objects: objects of one expected class (first 8-byte word) with an 8-byte
// field at offset 216 that the runtime marks and clears.
inline constexpr std::size_t object_mark_offset = 216;

// A game text object must have at least this many readable bytes to be written.
inline constexpr std::size_t text_object_min_size = 16;
// In this release a game text object is exactly that: { char* data; std::uint64_t size; },
// the game's own NUL-terminated copy and its length. The runtime reads a text through
// is_readable over the object and then over data (runtime/features/game_text.cpp) and
// changes it only through the text-assign function below.

// Where the runtime finds the rest in this game release (the stand-in game provides exactly
// these; all are client-build RVAs that translate to the server build, except where noted):
// - the text-assign function, called as assign(destination text object, NUL-terminated text);
//   taken from resolve(text_assign_function_rva) at the first text replacement;
inline constexpr std::uint32_t text_assign_function_rva = 0x8DC780;
// - an 8-byte global holding the address of the current text object, 0 when there is none;
//   read (after is_readable) at every text replacement;
inline constexpr std::uint32_t current_text_object_pointer_rva = 0xCF6100;
// - the class of markable game objects (their first 8-byte word): resolve() of this RVA is
//   the word itself, taken when the first object is marked;
inline constexpr std::uint32_t markable_object_class_rva = 0xCF6200;
// - the game's frame counter, incremented by every run of the per-frame function;
inline constexpr std::uint32_t frame_counter_rva = 0xCF6300;
// - a table of markable game objects: markable_object_count objects of markable_object_stride
//   bytes each (the stand-in game's entities).
inline constexpr std::uint32_t markable_object_table_rva = 0xCF6400;
inline constexpr std::size_t markable_object_count = 8;
inline constexpr std::size_t markable_object_stride = 256;

} // namespace tw::game
