#pragma once
// Reaching the game from a mod: game locations are named by their client-build RVA (the same
// number on the dedicated server, where the runtime translates it).
#include <cstdint>

namespace tw::mod {

// The address of the byte at client-build RVA rva in the running game, or null: before the
// game was identified, and on the server for a location it does not have.
void* game_address(std::uint32_t client_rva) noexcept;

// Whether [address, address + length) can be read right now (committed, not guard, not
// no-access). Check before every read of game memory through a pointer.
bool game_memory_readable(const void* address, std::uint64_t length) noexcept;

// Whether the running game is the dedicated server build (known once it was identified).
bool game_is_server() noexcept;

} // namespace tw::mod
