/*
 * Stamps a caller's 8-byte value into game objects of one class and remembers where, so that the
 * value can be zeroed again. mark_game_object checks the object, appends an entry and then writes;
 * release_object_registry goes through the entries under the same lock, checks the class word
 * again and empties the list. The class word is resolved by the first marking and kept until a
 * release.
 */
#include "runtime/features/object_registry.hpp"

#include <cstring>

#include "runtime/features/feature_teardown.hpp"
#include "runtime/game/game_context.hpp"
#include "runtime/game/game_interface.hpp"

namespace tw::features {

constinit checked_mutex object_registry_lock;
std::deque<object_entry> object_registry;
constinit bool registry_active = false;
constinit std::uint64_t expected_class = 0;
constinit std::uint64_t marks_written = 0;

namespace {

using game::game_context;

// With object_registry_lock held.
bool of_expected_class(const void* object) {
    // Used before marking and again before clearing: memory that has since been reused for
    // something else no longer starts with the class word and is left alone.
    if (object == nullptr || !game_context::is_readable(object, 8)) return false;
    std::uint64_t word;
    std::memcpy(&word, object, sizeof word);
    return word == expected_class;
}

void write_mark(void* object, std::uint64_t value) {
    std::memcpy(static_cast<char*>(object) + game::object_mark_offset, &value, sizeof value);
}

} // namespace

bool mark_game_object(void* object, std::uint64_t mark, const char* name, std::string& error_text) {
    error_text.clear();
    if (mark == 0) {
        error_text = "a mark must not be 0";
        return false;
    }
    if (object == nullptr) {
        error_text = "no game object";
        return false;
    }
    checked_lock guard(object_registry_lock);
    if (!registry_active) {
        const void* object_class = game::current_game().resolve(game::markable_object_class_rva);
        if (object_class == nullptr) {
            error_text = "this game build has no markable objects";
            return false;
        }
        expected_class = reinterpret_cast<std::uintptr_t>(object_class);
        registry_active = true;
    }
    // Covers the object from its start to the end of the mark, 216 + 8 = 224 bytes.
    if (!game_context::is_readable(object, game::object_mark_offset + sizeof(std::uint64_t))) {
        error_text = "the game object is not readable";
        return false;
    }
    if (!of_expected_class(object)) {
        error_text = "the game object is not of the markable class";
        return false;
    }
    // Registered before the write, so that a failed allocation here cannot leave a marked object
    // without an entry.
    object_registry.push_back(object_entry{name != nullptr ? name : "", {}, {mark, 0, 0, 0}, object, {0, 0}});
    write_mark(object, mark);
    ++marks_written;
    return true;
}

void release_object_registry() {
    checked_lock guard(object_registry_lock);
    if (registry_active) {
        for (const object_entry& entry : object_registry)
            if (of_expected_class(entry.game_object)) write_mark(entry.game_object, 0);
    }
    object_registry.clear();
    object_registry.shrink_to_fit();
    marks_written = 0;
    registry_active = false;
}

} // namespace tw::features
