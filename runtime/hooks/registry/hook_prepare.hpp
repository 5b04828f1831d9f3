#pragma once
// The two steps of placing a hook, for callers that place several under one stop of the
// threads (hook_batch.hpp): preparing (stub built, nothing written at the target) and the
// pieces the commit needs. hook_install.cpp places single hooks with the same steps.
#include <cstddef>
#include <cstdint>
#include <string>

#include "runtime/hooks/functions/function_table.hpp"
#include "runtime/hooks/registry/hook_registry.hpp"
#include "runtime/hooks/x64/prologue_relocation.hpp"
#include "tw/hooks.hpp"

namespace tw::hooks {

using hook_function = tw::mod::hook_function;

// What a new hook starts with: one callback, or a function hook's replacement.
struct first_item {
    hook_function function = nullptr;
    std::uintptr_t user_data = 0;
    std::uint64_t owner = slot_owner_mod;
    void* replacement = nullptr;
    void* identity = nullptr;
    void** original = nullptr;
    void** also_original = nullptr;
    // A further function hook of this module at the target: its stub goes on top of the
    // module's own, as another module's would, and takes over the callbacks in inherit.
    bool stacked = false;
    const callback_table* inherit = nullptr;
};

// A hook ready to go live: its stub is built (and, for a function hook, *original set), its
// record filled, the patch computed; the game's bytes are untouched and the stub is not linked.
struct prepared_patch {
    hook_record record;
    prologue_plan plan;
    std::uint8_t patch[16] = {};    // the bytes to write at record.target, record.patch_length of them
    std::uint8_t expected[16] = {}; // the target's bytes the patch was computed for
};

// Builds everything for a new hook at target except the write. hook_lock and the patch lock
// held; start as place_hook takes it. On failure nothing is left allocated.
std::int32_t prepare_placement(void* target, const function_bounds& function, const first_item& item,
                               prepared_patch& prepared, std::string& error_text);

// Where a stopped thread at an instruction start inside the patch goes: from[i] in the target
// to to[i] in the stub's copy. Returns the count (at most max_displaced).
std::size_t patch_redirects(const prologue_plan& plan, const hook_extra* map, std::uint64_t* from,
                            std::uint64_t* to) noexcept;

// The target's function: from the unwind tables, or else from the starts the runtime knows in
// the game's code; 0 where neither says. May take the loader's lock.
function_bounds function_of(const void* target) noexcept;

// A callback for a hook this module already has (hook_lock held).
std::int32_t join_callback(hook_record& record, hook_function function, std::uintptr_t user_data,
                           std::uint64_t owner, std::string& error_text);
// A function hook for a hook of this module that has callbacks only (hook_lock held): hands
// out the original, then the replacement goes live.
void join_replacement(hook_record& record, const first_item& item);

} // namespace tw::hooks
