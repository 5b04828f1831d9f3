#pragma once
// Whether a range of this process's memory can be read right now.
#include <cstdint>

namespace tw::game {

// true when every byte of [address, address + length) lies in committed memory that is
// neither a guard page nor PAGE_NOACCESS; false for a null address, a zero length, or an
// address the system cannot describe. One VirtualQuery per region the range touches.
// Execute-only pages (PAGE_EXECUTE) count as readable: only the guard flag and
// PAGE_NOACCESS are refused. The answer holds for the moment of the query only.
bool is_readable(const void* address, std::uint64_t length) noexcept;

} // namespace tw::game
