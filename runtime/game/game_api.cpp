// The game as a mod reaches it (include/tw/game.hpp).
#include "tw/game.hpp"

#include "runtime/game/game_context.hpp"

namespace tw::mod {

void* game_address(std::uint32_t client_rva) noexcept { return game::current_game().resolve(client_rva); }

bool game_memory_readable(const void* address, std::uint64_t length) noexcept {
    return game::game_context::is_readable(address, length);
}

bool game_is_server() noexcept { return game::current_game().is_server(); }

} // namespace tw::mod
