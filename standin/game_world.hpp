#pragma once
// The stand-in game's objects: the texts of the text structures, the current text object
// (client only) and the markable objects, all at the locations the build descriptor names.
#include <cstddef>

#include "standin/build_descriptor.hpp"

namespace tw::standin {

// Fills the image's structures with the game's starting state. Runs once, before the game
// thread starts; false with a reason when the descriptor does not fit the image.
bool set_up_game_world(std::byte* image_base, const build_descriptor& build, const char** reason);

// The game's text-assign function: gives text_object its own copy of text. Null arguments
// change nothing. Returns text_object (callers ignore it).
void* assign_game_text(void* text_object, const char* text);

} // namespace tw::standin
