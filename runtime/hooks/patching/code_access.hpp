#pragma once
// Reading code at an address that may not be mapped, or may not be code.
#include <cstddef>
#include <cstdint>

namespace tw::hooks {

// Copies the bytes at address into out, up to capacity, stopping before the first byte that
// does not lie in committed memory readable without a fault (no guard page, no no-access or
// execute-only page). Returns the number copied.
std::size_t copy_readable(const void* address, std::uint8_t* out, std::size_t capacity) noexcept;

// As copy_readable, and stopping also before the first byte whose page is not executable:
// data, heap and stack bytes are never taken for code.
std::size_t copy_code(const void* address, std::uint8_t* out, std::size_t capacity) noexcept;

} // namespace tw::hooks
