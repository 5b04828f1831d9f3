#pragma once
// Looks at the running game after the mod modules are gone: whether its code, its texts and
// its objects are the game's own again. For the launcher's after_unload report.
#include <cstddef>
#include <cstdint>
#include <string>

#include "standin/build_descriptor.hpp"

namespace tw::standin {

struct code_comparison {
    bool same = false;
    std::uint32_t first_difference_rva = 0; // when !same: first differing byte, or 0 when the
    std::string error;                      // file could not be read (error says why)
};

// The executable's code section in memory against its bytes in the file on disk.
code_comparison compare_code_with_file(const std::byte* image_base);

// Every text structure (and on the client the current text object) holds the starting texts.
bool texts_are_own(const std::byte* image_base, const build_descriptor& build);

// Any markable object carries a mark.
bool marks_present(const std::byte* image_base, const build_descriptor& build);

} // namespace tw::standin
