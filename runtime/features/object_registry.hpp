#pragma once
// The registry of game objects that carry this runtime's mark (the 8-byte field at offset
// 216 of a markable game object); shutdown clears the marks of those still alive.
#include <cstdint>
#include <deque>
#include <string>

#include "runtime/core/checked_mutex.hpp"

namespace tw::features {

struct object_entry {
    std::string name;          // the mod's label for the object
    std::string note;          // not used yet
    std::uint64_t data[4];     // data[0]: the mark written
    void* game_object;         // may be null
    std::uint64_t extra[2];
};

// All guarded by object_registry_lock.
extern checked_mutex object_registry_lock;
extern std::deque<object_entry> object_registry; // insertion order
extern bool registry_active;          // the registry's objects carry the mark
extern std::uint64_t expected_class;  // first 8-byte word of a markable object
extern std::uint64_t marks_written;   // marks written since the registry became active

// Writes mark (not 0) into the mark field of object, which must be a readable game object of
// the markable class, and registers it so that shutdown clears the mark.
bool mark_game_object(void* object, std::uint64_t mark, const char* name, std::string& error_text);

} // namespace tw::features
