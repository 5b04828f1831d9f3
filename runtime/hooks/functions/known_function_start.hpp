#pragma once
// Where the function around a target in the game's own code starts when no unwind table names
// it: the starts the runtime knows, the mapping's functions (with their sizes) and the named
// locations of tw/game.hpp.
#include <cstddef>
#include <cstdint>

namespace tw::hooks {

// The nearest known start at or before address whose function may hold it: a mapping entry's
// function when address lies within its size, a named location when address lies at most
// branch_scan_lead bytes past it. 0 when the game is not identified or none fits. No lock.
std::uintptr_t known_function_start(const void* address) noexcept;

// The lowest known start in (after, after + reach]: where the next function begins. 0 when
// the game is not identified or none lies there. No lock.
std::uintptr_t known_function_after(std::uintptr_t after, std::size_t reach) noexcept;

} // namespace tw::hooks
