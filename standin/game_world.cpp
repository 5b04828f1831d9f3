/*
 * Writes the game's starting objects into the image and later replaces single texts on request.
 * Set-up checks the descriptor's sizes, fills the text structures, publishes the current text
 * object on the client and finally resets the markable objects. Both set-up and assignment go
 * through store_text, which owns the heap memory behind each text. Set-up takes no lock and so
 * must finish before another thread uses the texts; assign_game_text holds text_lock.
 */
#include "standin/game_world.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "runtime/core/checked_mutex.hpp"
#include "standin/game_texts.hpp"

namespace tw::standin {
namespace {

// The game's own lock around its texts: an assignment and a reader of the same text never
// overlap inside the game.
constinit checked_mutex text_lock;

// The current text object lives for the whole process, like the game's menu state.
alignas(16) constinit std::byte current_text_object[current_text_object_size] = {};

void write_word(std::byte* at, std::uint64_t value) { std::memcpy(at, &value, sizeof value); }

// Replaces the text without taking text_lock; the caller holds it or no other thread runs.
bool store_text(game_text& destination, const char* text) {
    const std::size_t length = std::strlen(text);
    char* copy = static_cast<char*>(std::malloc(length + 1));
    if (copy == nullptr) return false;
    std::memcpy(copy, text, length + 1);
    // The old text is freed last, so text may point into the very text being replaced. The old
    // pointer must be null or come from this malloc, which also holds for the image's fields
    // before set-up.
    char* old = destination.data;
    destination.data = copy;
    destination.size = length;
    std::free(old);
    return true;
}

game_text& text_at(std::byte* object, std::size_t offset) {
    return *reinterpret_cast<game_text*>(object + offset);
}

} // namespace

bool set_up_game_world(std::byte* image_base, const build_descriptor& build, const char** reason) {
    auto fail = [&](const char* text) {
        if (reason != nullptr) *reason = text;
        return false;
    };
    // The second text starts at 32 and takes 16 bytes, so a structure needs at least 48; less
    // would let the store run past its end.
    if (build.text_structure_size < structure_text_offsets[1] + sizeof(game_text))
        return fail("text structures too small for their texts");
    // The mark is one 8-byte word at 216, so the stride must be at least 224 or clearing it would
    // reach into the next object.
    if (build.markable_object_stride < markable_object_mark_offset + 8)
        return fail("markable objects too small for their mark");

    for (std::size_t s = 0; s < text_structure_count; ++s) {
        std::byte* structure = image_base + build.text_structure_rva[s];
        write_word(structure, s + 1); // the structure's number, for anyone looking at memory
        for (std::size_t t = 0; t < 2; ++t)
            if (!store_text(text_at(structure, structure_text_offsets[t]), structure_texts[s][t]))
                return fail("out of memory");
    }

    // Stays 0 on the server, where the pointer is written as null.
    std::uint64_t current = 0;
    if (build.is_server == 0) {
        write_word(current_text_object,
                   reinterpret_cast<std::uintptr_t>(image_base + build.text_object_class_rva));
        current_text_object[current_object_selector_offset] = std::byte{0};
        for (std::size_t t = 0; t < 3; ++t)
            if (!store_text(text_at(current_text_object, current_object_text_offsets[t]),
                            current_object_texts[t]))
                return fail("out of memory");
        current = reinterpret_cast<std::uintptr_t>(current_text_object);
    }
    write_word(image_base + build.current_text_object_pointer_rva, current);

    const auto mark_class = reinterpret_cast<std::uintptr_t>(image_base + build.markable_object_class_rva);
    for (std::uint32_t i = 0; i < build.markable_object_count; ++i) {
        // With a stride of 224, object 2 starts 448 bytes into the table. Widening i first keeps
        // the product from wrapping at 32 bits.
        std::byte* object = image_base + build.markable_object_table_rva +
                            std::size_t{i} * build.markable_object_stride;
        write_word(object, mark_class);
        // Numbers start at 1 while the table index starts at 0.
        write_word(object + markable_object_number_offset, i + 1);
        write_word(object + markable_object_mark_offset, 0);
    }
    return true;
}

void* assign_game_text(void* text_object, const char* text) {
    if (text_object == nullptr || text == nullptr) return nullptr;
    // Held for the whole swap, so two assignments to one text cannot free the same old copy twice.
    checked_lock hold(text_lock);
    store_text(*static_cast<game_text*>(text_object), text);
    return text_object;
}

} // namespace tw::standin
