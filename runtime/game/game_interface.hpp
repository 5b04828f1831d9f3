#pragma once
// What the runtime relies on finding in the game process. Every location is a client-build
// RVA, reached only through game_context::resolve (which also serves the server build), and
// every read or write of game memory is preceded by is_readable. The locations themselves
// are public (tw/game.hpp): mods and the runtime name the same ones.
#include <cstddef>
#include <cstdint>

#include "tw/game.hpp"

namespace tw::game {

using mod::per_frame_function_rva;
using mod::frame_counter_rva;
using mod::text_structure_0_rva;
using mod::text_structure_1_rva;
using mod::text_structure_2_rva;
using mod::text_structure_2_alt_rva;
using mod::structure_first_text_offset;
using mod::structure_second_text_offset;
using mod::text_object_class_rva;
using mod::current_object_slot0_text_offset;
using mod::current_object_slot1_text_offset;
using mod::current_object_slot2_text_offset;
using mod::current_object_selector_offset;
using mod::object_mark_offset;
using mod::text_object_min_size;
using mod::text_assign_function_rva;
using mod::current_text_object_pointer_rva;
using mod::markable_object_class_rva;
using mod::markable_object_table_rva;
using mod::markable_object_count;
using mod::markable_object_stride;

// In this release a game text object is { char* data; std::uint64_t size; }, the game's own
// NUL-terminated copy and its length. The runtime reads a text through is_readable over the
// object and then over data (runtime/features/game_text.cpp) and changes it only through the
// text-assign function.

} // namespace tw::game
