#pragma once
// Reaching the game from a mod. Game locations are named by their client-build RVA (offset
// from the start of tidewright64.exe's image in the build the mapping describes); on the
// dedicated server the runtime translates them to the server build. Turn one into an address
// with game_address, and check game_memory_readable before every read through it.
//
// All functions here may be called from any thread and never throw. Before the runtime has
// identified the game (the worker thread does that right after the module loads, before
// tw_mod_start; a call from a static constructor or DllMain comes earlier) they answer null,
// false or 0, and the calls of tw/hooks.hpp and tw/features.hpp that need the game answer
// "the game is not identified yet".
//
// Nothing here changes the game, so shutdown has nothing of it to undo.
//
// The named functions of the game (every function of the mapping) are in tw/game_functions.hpp.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tw::mod {

// ---- Where things are (client-build RVAs and offsets of this game release) ---------------

// The per-frame function: a game thread runs it again and again, one run per frame. It takes
// no arguments (at its first instruction rcx and rdx hold whatever the caller left; it only
// stores them in its home space) and returns the frame counter, after its increment, in rax.
// Tick channel 0 (tw/features.hpp) hooks it; a mod may also hook it itself (tw/hooks.hpp).
inline constexpr std::uint32_t per_frame_function_rva = 0x8DC720;
// The game's frame counter (8 bytes), incremented by every run of the per-frame function.
// The per-frame function returns the new count, and the game keeps what it returned in the
// frame result (8 bytes): a function hook on it that returns something else shows there.
inline constexpr std::uint32_t frame_counter_rva = 0xCF6300;
inline constexpr std::uint32_t frame_result_rva = 0xCF6318;
// A plain arithmetic game function, std::int64_t(std::int64_t value, std::int64_t factor,
// std::int64_t offset), value * factor + offset. The per-frame function calls it every frame
// as arithmetic(frame counter, 3, 7), with one `call rel32` at arithmetic_call_rva, and keeps
// the result in the arithmetic result (8 bytes).
inline constexpr std::uint32_t arithmetic_function_rva = 0x8DC7A0;
inline constexpr std::uint32_t arithmetic_call_rva = 0x8DC74A;
inline constexpr std::uint32_t arithmetic_result_rva = 0xCF6310;
using arithmetic_function = std::int64_t (*)(std::int64_t value, std::int64_t factor, std::int64_t offset);

// Game texts. A text object is 16 bytes, { char* data; std::uint64_t size; }: the game's own
// NUL-terminated copy on its heap and its length without the NUL. Read it (after checking
// both the object and data with game_memory_readable); change it only with
// tw::mod::replace_game_text, which goes through the game's text-assign function and
// restores the game's text at shutdown.
struct game_text_object {
    const char* data;
    std::uint64_t size;
};
static_assert(sizeof(game_text_object) == 16);
inline constexpr std::size_t text_object_min_size = 16;

// The text structures: 48 bytes each, +0 the structure's number, a text object at +16 (the
// slot's first text, which 0) and one at +32 (its second text, which 1). Slot 0 uses
// structure 0, slot 1 structure 1, slot 2 structure 2, or structure 2_alt while the current
// text object's selector byte is not 0.
inline constexpr std::uint32_t text_structure_0_rva = 0xCEFDD0;
inline constexpr std::uint32_t text_structure_1_rva = 0xCF5F60;
inline constexpr std::uint32_t text_structure_2_rva = 0xCF41C0;
inline constexpr std::uint32_t text_structure_2_alt_rva = 0xCEFE40;
inline constexpr std::size_t structure_first_text_offset = 16;
inline constexpr std::size_t structure_second_text_offset = 32;

// The current text object (client only; the dedicated server has none): the game keeps its
// address in an 8-byte global (0 while there is none). Its first 8-byte word is the address
// game_address(text_object_class_rva); it holds each slot's third text (which 2): slot 0 at
// +352, slot 1 at +336, slot 2 at +320; the selector byte at +313. current_text_object()
// below reads the global for a mod.
inline constexpr std::uint32_t current_text_object_pointer_rva = 0xCF6100;
inline constexpr std::uint32_t text_object_class_rva = 0xB792A0; // not on the server
inline constexpr std::size_t current_object_slot0_text_offset = 352;
inline constexpr std::size_t current_object_slot1_text_offset = 336;
inline constexpr std::size_t current_object_slot2_text_offset = 320;
inline constexpr std::size_t current_object_selector_offset = 313;
// The game's text-assign function, assign(text object*, const char* text); the runtime calls
// it for replace_game_text. A mod does not call it itself: the runtime could not restore
// what it wrote.
inline constexpr std::uint32_t text_assign_function_rva = 0x8DC780;

// Markable game objects: a table of markable_object_count objects, markable_object_stride
// bytes apart. An object's first 8-byte word is the address game_address(markable_object_class_rva)
// (that is how the runtime tells a markable object from anything else), +8 its number, and
// +216 the 8-byte mark field that tw::mod::mark_game_object writes and shutdown clears.
// markable_object(index) below gives an object's address.
inline constexpr std::uint32_t markable_object_class_rva = 0xCF6200;
inline constexpr std::uint32_t markable_object_table_rva = 0xCF6400;
inline constexpr std::size_t markable_object_count = 8;
inline constexpr std::size_t markable_object_stride = 256;
inline constexpr std::size_t object_mark_offset = 216;

// ---- Calls --------------------------------------------------------------------------------

// The address of the byte at client-build RVA client_rva in the running game, or null: before
// the game was identified; on a build the mapping does not describe (a TW_MOD_ANY_GAME mod
// there gets null for every RVA: none of them names anything in that build); on the
// dedicated server for a location it does not have; and for RVA 0 (what rva_of gives for a
// name the mapping does not have, so a misspelt name never turns into the image's first byte).
void* game_address(std::uint32_t client_rva) noexcept;

// What game_function finds: the address, or null and a short English text why not.
struct game_function_lookup {
    void* address = nullptr;
    const char* error_text = ""; // a constant text, "" on success
    explicit operator bool() const noexcept { return address != nullptr; }
};
// The address of the game function the mapping names name (tw/game_functions.hpp, e.g.
// "server.getPlayers") in the running build, or null with one of: "no game function of this
// name", "the game is not identified yet", "the running game is not the build the mapping
// describes", "the server build has no such function".
game_function_lookup game_function(std::string_view name) noexcept;

// Whether [address, address + length) can be read right now (committed, not guard, not
// no-access). Check before every read of game memory through a pointer.
bool game_memory_readable(const void* address, std::uint64_t length) noexcept;

// Whether the running game is the dedicated server build (false until it was identified).
bool game_is_server() noexcept;

// The address of markable object index (0 to markable_object_count - 1), or null for another
// index or where game_address gives null. Pass it to tw::mod::mark_game_object.
void* markable_object(std::size_t index) noexcept;

// The game's current text object, or null: none at the moment, the dedicated server, its
// global not readable, or game_address giving null. It may change with every frame.
void* current_text_object() noexcept;

} // namespace tw::mod
