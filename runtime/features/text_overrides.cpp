/*
 * Swaps the game's texts for mod texts and puts them back. replace_game_text locates the text
 * object, saves the game's text the first time, notes the new text and leaves the assignment to
 * chain_replace. restore_override_slots locates the objects again from the current object last
 * seen, and restore_text chooses between a plain write and chain_restore, which comes back to
 * write_back_text for the assignment. Both work under overrides_lock, because they share the slot
 * arrays, the object pointers and the assign function. While assign_game_text is null nothing is
 * written back.
 */
#include "runtime/features/text_overrides.hpp"

#include <windows.h>

#include <cstring>
#include <utility>

#include "runtime/features/feature_teardown.hpp"
#include "runtime/features/game_text.hpp"
#include "runtime/features/text_chain.hpp"
#include "runtime/game/game_context.hpp"

namespace tw::features {

constinit checked_mutex overrides_lock;
override_slot restore_slots[override_slot_count];
override_slot override_slots[override_slot_count];
constinit std::vector<override_record> override_records;
constinit std::vector<std::wstring> temp_files;
constinit void* current_object = nullptr;
constinit void* saved_object = nullptr;
constinit assign_function assign_game_text = nullptr;

namespace {

using game::game_context;

// Adds in integers, so a null base is allowed: null with offset 16 gives address 16, which the
// caller's readability check then turns down.
void* at(const void* base, std::size_t offset) {
    return reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(base) + offset);
}

// The caller must have checked that 8 bytes at object are readable.
std::uint64_t first_word(const void* object) {
    std::uint64_t word;
    std::memcpy(&word, object, sizeof word);
    return word;
}

// The object that the game's current-text-object global points to, or null.
void* read_current_text_object(const game_context& game) {
    const void* global = game.resolve(game::current_text_object_pointer_rva);
    if (!game_context::is_readable(global, sizeof(void*))) return nullptr;
    void* object;
    std::memcpy(&object, global, sizeof object);
    return object;
}

// Anything but 0 and 1 selects the third text, so callers check the range of which first.
saved_text& text_of(override_slot& slot, std::int32_t which) {
    return which == 0 ? slot.first : which == 1 ? slot.second : slot.third;
}

// With overrides_lock held. The game's assign function, found on first use.
bool find_assign_function(const game_context& game, std::string& error_text) {
    if (assign_game_text != nullptr) return true;
    void* function = game.resolve(game::text_assign_function_rva);
    if (!game_context::is_readable(function, 1)) {
        error_text = "the game's text-assign function is not in this build";
        return false;
    }
    assign_game_text = reinterpret_cast<assign_function>(function);
    return true;
}

// Writes back the game's own text at destination while it is still this module's (mine): see
// text_chain.hpp. A text this module did not assign itself goes back unconditionally.
void restore_text(void* destination, const saved_text& own, const saved_text& mine) {
    if (!own.present) return;
    if (!mine.present) {
        write_back_text(destination, own.text);
        return;
    }
    // chain_restore needs a readable destination. When this returns early, the module's layer
    // stays in the shared record until chain_forget_module removes it.
    if (assign_game_text == nullptr || destination == nullptr ||
        !game_context::is_readable(destination, game::text_object_min_size))
        return;
    chain_restore(destination, mine.text, own.text);
}

} // namespace

bool write_back_text(void* destination, const std::string& text) {
    if (assign_game_text == nullptr || destination == nullptr ||
        !game_context::is_readable(destination, game::text_object_min_size))
        return false;
    assign_game_text(destination, text.c_str());
    return true;
}

// slot indexes slot_locations unchecked and must be 0 to 2. A null object or an unreadable
// selector leaves slot 2 with its ordinary structure.
void* slot_structure(const game_context& game, std::int32_t slot, const void* object) {
    std::uint32_t rva = slot_locations[slot].structure_rva;
    if (slot == 2 && object != nullptr) {
        const void* selector = at(object, game::current_object_selector_offset);
        if (game_context::is_readable(selector, 1) && *static_cast<const std::uint8_t*>(selector) != 0)
            rva = game::text_structure_2_alt_rva;
    }
    return game.resolve(rva);
}

bool is_text_object(const game_context& game, const void* object) {
    if (object == nullptr || !game_context::is_readable(object, 8)) return false;
    const void* text_class = game.resolve(game::text_object_class_rva);
    return text_class != nullptr && first_word(object) == reinterpret_cast<std::uintptr_t>(text_class);
}

// A negative which restores all slots and also drops the records, temporary files and leftover
// layers; 0 to 2 restores that slot alone. With which = 1, for example, slots 0 and 2 keep their
// replacements and the files stay.
void restore_override_slots(std::int32_t which) {
    checked_lock guard(overrides_lock);
    if (which < 0) {
        override_records.clear();
        for (const std::wstring& path : temp_files) DeleteFileW(path.c_str());
        temp_files.clear();
    }
    void* const object = current_object;
    const game_context& game = game::current_game();
    for (std::int32_t i = 0; i < override_slot_count; ++i) {
        if (which >= 0 && which != i) continue;
        const override_slot& saved = restore_slots[i];
        const override_slot& mine = override_slots[i];
        void* const base = slot_structure(game, i, object);
        // A structure the build lacks gives a null base: base + 16 is then not readable.
        restore_text(at(base, game::structure_first_text_offset), saved.first, mine.first);
        restore_text(at(base, game::structure_second_text_offset), saved.second, mine.second);
        // The object may be gone since it was last seen, so its class word is checked again before
        // anything inside it is touched.
        if (object != nullptr && object == saved_object && is_text_object(game, object))
            restore_text(at(object, slot_locations[i].third_text_offset), saved.third, mine.third);
        // Emptied even when nothing could be written back; the next replacement in this slot saves
        // the game's text afresh.
        restore_slots[i] = override_slot{};
        override_slots[i] = override_slot{};
    }
    // Has to follow the loop, since chain_restore needs this module's layers to find the text
    // beneath them.
    if (which < 0) chain_forget_module();
}

bool replace_game_text(std::int32_t slot, std::int32_t which, const char* new_text,
                       std::string& error_text) {
    error_text.clear();
    if (slot < 0 || slot >= override_slot_count) {
        error_text = "no such text slot";
        return false;
    }
    if (which < 0 || which > 2) {
        error_text = "no such text in a slot";
        return false;
    }
    if (new_text == nullptr) {
        error_text = "no text";
        return false;
    }

    checked_lock guard(overrides_lock);
    const game_context& game = game::current_game();
    if (!find_assign_function(game, error_text)) return false;
    void* const object = read_current_text_object(game);
    // Stored even if a later check fails; restore_override_slots uses this pointer rather than
    // reading the game's global again.
    current_object = object;

    void* destination;
    if (which < 2) {
        const void* base = slot_structure(game, slot, object);
        destination = at(base, which == 0 ? game::structure_first_text_offset : game::structure_second_text_offset);
    } else {
        if (object == nullptr) {
            error_text = "the game has no current text object";
            return false;
        }
        if (!is_text_object(game, object)) {
            error_text = "the current text object is not of the expected class";
            return false;
        }
        if (object != saved_object) {
            // Third texts saved from another object would never be written back (the restore
            // writes only into the object they came from while it is current): drop them.
            for (std::int32_t i = 0; i < override_slot_count; ++i) {
                restore_slots[i].third = saved_text{};
                override_slots[i].third = saved_text{};
            }
            saved_object = object;
        }
        destination = at(object, slot_locations[slot].third_text_offset);
    }
    // Also catches a structure that the build lacks, whose null base gave a tiny address above.
    if (!game_context::is_readable(destination, game::text_object_min_size)) {
        error_text = "the game's text object is not readable";
        return false;
    }

    saved_text& own = text_of(restore_slots[slot], which);
    // Saved once only, because after the first replacement the game shows a mod's text. If the
    // game has "A" and a mod sets "B" and then "C", own stays "A" while the override slot ends as
    // "C".
    if (!own.present) {
        std::string text;
        if (!read_game_text(destination, text)) {
            error_text = "the game's own text could not be read";
            return false;
        }
        own = saved_text{true, std::move(text)};
    }
    // Keeps a copy of what this module assigns; without a usable layer in the shared record, the
    // restore compares the shown text with it.
    text_of(override_slots[slot], which) = saved_text{true, new_text};
    chain_replace(destination, new_text, assign_game_text);
    return true;
}

} // namespace tw::features
