#pragma once
// The process-wide registry of placed hooks and the state the stubs share with it.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "runtime/core/checked_mutex.hpp"
#include "runtime/hooks/stubs/hook_layout.hpp"

namespace tw::hooks {

// One item of a record's extras: a displaced instruction of the target and where its
// relocated copy starts in the stub.
struct hook_extra {
    std::uint64_t original;  // address in the target
    std::uint64_t relocated; // address in the stub
};
static_assert(sizeof(hook_extra) == 16);

struct hook_record {
    void* target = nullptr;            // the patched location (several records: a stub each, the later on top)
    hook_stub* stub = nullptr;         // not owned
    std::uint64_t install_word = 0;    // bytes of the target the stub's relocated copy covers
    std::uint64_t patch_length = 0;    // bytes the patch replaced at target, as its stub saved them (5 or 14)
    std::uint8_t saved_bytes[64] = {}; // the target's own bytes, first patch_length of them
    callback_table* callbacks = nullptr; // not owned
    bool second_slot = false;          // the stub's second dispatch slot (offset 8) is in use
    std::vector<hook_extra> extras;
    // A function hook of this module at target: the code the stub continues to after the
    // callbacks (null when none), and what the mod names it by (the replacement it gave).
    void* replacement = nullptr;
    void* replacement_identity = nullptr;
    bool call_site = false;            // the patch is a call's new destination, not a jump
};

struct hook_aux_record {
    std::string name;
    std::uint8_t data[80] = {};
    std::vector<std::uint64_t> values;
};

// Guarded by hook_lock. Records by value, in the order they were placed.
extern constinit std::vector<hook_record> hook_registry;
extern constinit checked_mutex hook_lock;

// Guarded by hook_aux_lock, never held with hook_lock. Only emptied by the runtime.
extern constinit std::vector<std::unique_ptr<hook_aux_record>> hook_aux_list;
extern constinit checked_mutex hook_aux_lock;

// Counts the times every hook of this module was taken down (remove_all_hooks, the module's
// detach): a mod's hook object placed before a change does not remove anything any more, so a
// static one destroyed after the shutdown or at the process's end touches nothing. Trivially
// destructible: read from any destructor.
extern constinit std::atomic<std::uint64_t> removal_generation;

// How many hooks are placed now (takes hook_lock).
std::size_t placed_hook_count();

// The first record with this target, or hook_registry.end(). hook_lock must be held.
std::vector<hook_record>::iterator find_record(const void* target) noexcept;
// The last record with this target (several function hooks of this module at one location are
// a stub each, the later on top), or hook_registry.end(). This module's callbacks there are in
// its table. hook_lock must be held.
std::vector<hook_record>::iterator find_top_record(const void* target) noexcept;

} // namespace tw::hooks
