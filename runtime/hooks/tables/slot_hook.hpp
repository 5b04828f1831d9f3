#pragma once
// Hooks on a pointer slot of the game's image: a virtual-table entry or an import address
// table entry. The slot is pointed at a small thunk of the runtime ("jmp [target]") whose
// target is the mod's replacement; the mod's original is what the slot held (the game's code
// or another mod's thunk), so hooks of several modules on one slot chain. A removal sets the
// thunk's target to the original first, then writes the original back into the slot when the
// slot still holds the thunk; when another hook lies on top, the thunk stays as a pass-through
// (threads and that hook's original still lead into it). Thunks are never freed or reused:
// a thread may have read the slot before it changed. 16 bytes each, from pages that stay with
// the process. Results and texts as in include/tw/hooks.hpp.
#include <cstddef>
#include <cstdint>
#include <string>

namespace tw::hooks {

// Hooks the slot: *original (and *also_original when not null) receives the slot's value before
// the slot changes. identity is what remove_slot_hook knows it by. image_begin/end: the game's
// image, where the slot must lie.
std::int32_t install_slot_hook(void** slot, void* replacement, void* identity, void** original,
                               void** also_original, std::uintptr_t image_begin, std::uintptr_t image_end,
                               std::string& error_text);
// 2 "invalid target", "no slot hook of this mod here".
std::int32_t remove_slot_hook(void** slot, void* identity, std::string& error_text);
// Every slot hook of this module (the shutdown, the detach). Returns how many.
std::size_t remove_all_slot_hooks() noexcept;
// How many slot hooks are placed (takes hook_lock).
std::size_t placed_slot_hook_count();

} // namespace tw::hooks
