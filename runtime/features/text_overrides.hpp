#pragma once
// Game text overrides: the game's own texts of the three slots, kept so that shutdown can
// write them back, and the list of temporary files that the overrides' owner deletes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "runtime/core/checked_mutex.hpp"
#include "runtime/game/game_interface.hpp"

namespace tw::game {
class game_context;
}

namespace tw::features {

struct saved_text {
    bool present = false; // held, and to be written back
    std::string text;
};

struct override_slot {
    saved_text first;  // text object at offset 16 of the slot's structure
    saved_text second; // text object at offset 32 of the slot's structure
    saved_text third;  // text object inside the current text object
};

struct override_record {
    std::string texts[4];
    std::uint64_t data[2];
};

// The game's function that gives a game text object its own copy of a NUL-terminated text.
using assign_function = void* (*)(void* destination, const char* text);

inline constexpr std::int32_t override_slot_count = 3;

struct slot_location {
    std::uint32_t structure_rva;
    std::size_t third_text_offset;
};
inline constexpr slot_location slot_locations[override_slot_count] = {
    {game::text_structure_0_rva, game::current_object_slot0_text_offset},
    {game::text_structure_1_rva, game::current_object_slot1_text_offset},
    {game::text_structure_2_rva, game::current_object_slot2_text_offset},
};

// All guarded by overrides_lock.
extern checked_mutex overrides_lock;
extern override_slot restore_slots[override_slot_count];  // the game's own texts
extern override_slot override_slots[override_slot_count]; // the texts the mods set
extern std::vector<override_record> override_records;
extern std::vector<std::wstring> temp_files;
extern void* current_object; // the current text object as last seen, null when none
extern void* saved_object;   // the object the third texts were saved from
extern assign_function assign_game_text;

// Calls assign_game_text(destination, text) when it is set and 16 bytes at destination are
// readable; true when it was called.
bool write_back_text(void* destination, const std::string& text);

// Address of slot's text structure: for slot 2 the alternative one while the selector byte
// of object is readable and not 0. Null when the build has no such structure.
void* slot_structure(const game::game_context& game, std::int32_t slot, const void* object);
// Whether object is readable and of the current text object's class (never on the server).
bool is_text_object(const game::game_context& game, const void* object);

// Replaces text `which` (0 first, 1 second, 2 third) of slot with new_text through the
// game's text-assign function; the game's own text is saved first, the first time only.
bool replace_game_text(std::int32_t slot, std::int32_t which, const char* new_text,
                       std::string& error_text);

} // namespace tw::features
