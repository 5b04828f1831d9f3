// A stand-in for the game's image inside the test process: a committed block placed as the
// game's base with set_base_for_testing, holding the text structures, the current text
// object's global, the markable class and a text-assign function that records its calls.
#pragma once
#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace features_test {

// The game's text object layout.
struct game_text {
    char* data;
    std::uint64_t size;
};

struct assign_call {
    void* destination;
    std::string text;
};

class fake_game {
public:
    fake_game();  // places the game context on the image
    ~fake_game(); // takes the context off it again
    fake_game(const fake_game&) = delete;
    fake_game& operator=(const fake_game&) = delete;

    std::byte* base() const { return base_; }
    std::byte* at(std::uint32_t rva) const { return base_ + rva; }
    std::uint64_t address_of(std::uint32_t rva) const { return reinterpret_cast<std::uintptr_t>(at(rva)); }

    // A text object of the image or of an object, with its own copy of text.
    static void set_text(void* text_object, const char* text);
    static std::string text(const void* text_object);

    // A fresh game object of `size` bytes in memory of its own (freeable), first word
    // `class_word`. Released by the destructor unless freed earlier.
    std::byte* new_object(std::uint64_t class_word, std::size_t size = 4096);
    void free_object(std::byte* object);
    // Makes object the game's current text object (null: none).
    void set_current_object(const void* object);

    // What the text-assign function was called with, in order.
    static std::vector<assign_call>& calls();

private:
    std::byte* base_ = nullptr;
    std::vector<std::byte*> objects_;
};

} // namespace features_test
