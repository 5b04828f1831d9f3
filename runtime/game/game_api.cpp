// The game as a mod reaches it (include/tw/game.hpp).
#include "tw/game.hpp"

#include <cstring>

#include "runtime/game/game_context.hpp"
#include "tw/game_functions.hpp"

namespace tw::mod {

void* game_address(std::uint32_t client_rva) noexcept {
    // On a build the mapping does not describe (a TW_MOD_ANY_GAME mod) no RVA of the mapping
    // names anything: base + rva could lie anywhere, even outside the image.
    // RVA 0 is the image's header, never a location a mod means: it is rva_of's answer for
    // an unknown name.
    if (client_rva == 0) return nullptr;
    game::game_context& game = game::current_game();
    return game.match() == game::game_match::matched ? game.resolve(client_rva) : nullptr;
}

game_function_lookup game_function(std::string_view name) noexcept {
    const std::uint32_t rva = game_functions::rva_of(name);
    if (rva == 0) return {nullptr, "no game function of this name"};
    switch (game::current_game().match()) {
    case game::game_match::pending: return {nullptr, game::game_not_identified_text};
    case game::game_match::unmatched: return {nullptr, "the running game is not the build the mapping describes"};
    case game::game_match::matched: break;
    }
    void* const address = game_address(rva);
    if (address == nullptr) return {nullptr, "the server build has no such function"};
    return {address, ""};
}

bool game_memory_readable(const void* address, std::uint64_t length) noexcept {
    return game::game_context::is_readable(address, length);
}

bool game_is_server() noexcept { return game::current_game().is_server(); }

void* markable_object(std::size_t index) noexcept {
    if (index >= markable_object_count) return nullptr;
    auto* const table = static_cast<std::byte*>(game_address(markable_object_table_rva));
    return table != nullptr ? table + index * markable_object_stride : nullptr;
}

void* current_text_object() noexcept {
    const void* global = game_address(current_text_object_pointer_rva);
    if (global == nullptr || game_is_server() || !game_memory_readable(global, sizeof(void*))) return nullptr;
    void* object = nullptr;
    std::memcpy(&object, global, sizeof object);
    return object;
}

} // namespace tw::mod
