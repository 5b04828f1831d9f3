#pragma once
// Reading a game text object: in this game release a text object is 16 bytes,
// { char* data; std::uint64_t size; }, data being the game's own NUL-terminated copy.
#include <cstdint>
#include <string>

namespace tw::features {

// Longest text read from the game; a larger size is taken for a damaged object.
inline constexpr std::uint64_t max_game_text_size = 1u << 20;

// Copies the text held by the game text object at text_object into text. False, with text
// unchanged, when the object or its characters are not readable or the size is implausible.
bool read_game_text(const void* text_object, std::string& text);

} // namespace tw::features
