/*
 * Builds a block of memory that passes for the game's image and places the global game context on
 * it for as long as the object lives. A small stub written at the text-assign address jumps to
 * record_assign, so code that calls the game's function through its rva lands here, is logged in a
 * list shared by the whole process, and still changes the text. Game objects get separate
 * allocations that can be freed one by one. Since context and call list are global, only one
 * instance should live at a time.
 */
#include "tests/features/fake_game.hpp"

#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "runtime/game/game_context.hpp"
#include "runtime/game/game_interface.hpp"

namespace features_test {
namespace {

// at() adds an rva without a bounds check, so each rva used with the image has to lie below this
// size.
constexpr std::size_t image_size = 0xD00000;

void* record_assign(void* destination, const char* text) {
    fake_game::calls().push_back({destination, text});
    fake_game::set_text(destination, text);
    return destination;
}

} // namespace

std::vector<assign_call>& fake_game::calls() {
    static std::vector<assign_call> list;
    return list;
}

fake_game::fake_game() {
    base_ = static_cast<std::byte*>(VirtualAlloc(nullptr, image_size, MEM_RESERVE | MEM_COMMIT, PAGE_EXECUTE_READWRITE));
    if (base_ == nullptr) throw std::runtime_error("no memory for the fake image");
    // The text-assign function: movabs rax, record_assign; jmp rax.
    std::byte* code = at(tw::game::text_assign_function_rva);
    // The stub is 2 bytes of opcode, the 8-byte absolute address and 2 bytes for the jump, 12 in
    // all. An absolute target works however far the image lies from this code.
    const auto target = reinterpret_cast<std::uintptr_t>(&record_assign);
    const unsigned char head[2] = {0x48, 0xB8}, tail[2] = {0xFF, 0xE0};
    std::memcpy(code, head, 2);
    std::memcpy(code + 2, &target, 8);
    std::memcpy(code + 10, tail, 2);
    FlushInstructionCache(GetCurrentProcess(), code, 12);
    calls().clear();
    tw::game::current_game().set_base_for_testing(base_, false);
}

fake_game::~fake_game() {
    // The context lets go of the image before the memory goes, so it never points at a released
    // block.
    tw::game::current_game().set_base_for_testing(nullptr, false);
    for (std::byte* object : objects_) VirtualFree(object, 0, MEM_RELEASE);
    // The image's text copies are left behind with the image: a test process is short-lived.
    VirtualFree(base_, 0, MEM_RELEASE);
}

void fake_game::set_text(void* text_object, const char* text) {
    auto* t = static_cast<game_text*>(text_object);
    const std::size_t length = std::strlen(text);
    char* copy = static_cast<char*>(std::malloc(length + 1));
    std::memcpy(copy, text, length + 1);
    // The old buffer is freed only after the copy is made, so text may point into it. In a fresh
    // object data is null, because VirtualAlloc gives zeroed memory, and free accepts that.
    std::free(t->data);
    t->data = copy;
    t->size = length;
}

std::string fake_game::text(const void* text_object) {
    const auto* t = static_cast<const game_text*>(text_object);
    return t->data == nullptr ? std::string() : std::string(t->data, t->size);
}

std::byte* fake_game::new_object(std::uint64_t class_word, std::size_t size) {
    auto* object = static_cast<std::byte*>(VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    if (object == nullptr) throw std::runtime_error("no memory for a game object");
    std::memcpy(object, &class_word, 8);
    objects_.push_back(object);
    return object;
}

void fake_game::free_object(std::byte* object) {
    // An address that is not in the list is ignored, so freeing the same object twice does no
    // harm. Removing the entry keeps the destructor from releasing it again.
    for (auto it = objects_.begin(); it != objects_.end(); ++it)
        if (*it == object) {
            VirtualFree(object, 0, MEM_RELEASE);
            objects_.erase(it);
            return;
        }
}

void fake_game::set_current_object(const void* object) {
    const auto word = reinterpret_cast<std::uintptr_t>(object);
    std::memcpy(at(tw::game::current_text_object_pointer_rva), &word, 8);
}

} // namespace features_test
