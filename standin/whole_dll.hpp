#pragma once
// Whether a DLL's file is whole, from its first bytes and its size: the DOS and PE headers are
// there and every section's data lies within the file. A linker writes the headers last, so a
// file it is still writing is not whole. No platform calls: also built natively.
#include <cstddef>
#include <cstdint>

namespace tw::standin {

// head: the file's first head_size bytes (all of it, or at least its headers).
bool is_whole_dll_image(const std::uint8_t* head, std::size_t head_size, std::uint64_t file_size);

// How many of the first bytes is_whole_dll_image needs at most.
inline constexpr std::size_t whole_dll_head_size = 64 * 1024;

} // namespace tw::standin
