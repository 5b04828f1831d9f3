/*
 * Copies a game text into a std::string, checking that the object's pointer and length, then the
 * characters, are readable before touching them; on failure the caller's string stays as it was.
 */
#include "runtime/features/game_text.hpp"

#include <cstring>

#include "runtime/game/game_context.hpp"
#include "runtime/game/game_interface.hpp"

namespace tw::features {

bool read_game_text(const void* text_object, std::string& text) {
    if (!game::game_context::is_readable(text_object, game::text_object_min_size)) return false;
    const char* data;
    std::uint64_t size;
    std::memcpy(&data, text_object, sizeof data);
    std::memcpy(&size, static_cast<const char*>(text_object) + sizeof data, sizeof size);
    if (size > max_game_text_size) return false;
    // The data pointer is not looked at for an empty text, so it may be null.
    if (size == 0) {
        text.clear();
        return true;
    }
    if (!game::game_context::is_readable(data, size)) return false;
    text.assign(data, static_cast<std::size_t>(size));
    return true;
}

} // namespace tw::features
