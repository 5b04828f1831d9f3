#include "runtime/hooks/registry/hook_batch.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <vector>

#include <windows.h>

#include "runtime/hooks/functions/function_table.hpp"
#include "runtime/hooks/patching/code_patch_lock.hpp"
#include "runtime/hooks/patching/code_write.hpp"
#include "runtime/hooks/registry/hook_install.hpp"
#include "runtime/hooks/registry/hook_prepare.hpp"
#include "runtime/hooks/registry/hook_registry.hpp"
#include "runtime/hooks/registry/placement_stop.hpp"
#include "runtime/hooks/registry/hook_removal_parts.hpp"
#include "runtime/hooks/registry/replacement_watch.hpp"
#include "runtime/hooks/stubs/stub_memory.hpp"
#include "runtime/hooks/stubs/stub_reclaim.hpp"
#include "runtime/threads/thread_freeze.hpp"

namespace tw::hooks {
namespace {

using tw::mod::hook_no_memory;
using tw::mod::hook_not_relocatable;
using tw::mod::hook_ok;
using tw::mod::hook_protection;
using tw::mod::hook_refused;
using tw::mod::hook_table_full;
using tw::mod::hook_threads;

// What one entry of the group does.
struct step {
    first_item item;
    function_bounds bounds;
    bool function_hook = false;
    std::size_t joins = npos; // the new hook of this group it joins; npos: its own or an existing one
    bool existing = false;    // joins a hook this module had before the group
    std::size_t prepared = npos; // index into the prepared patches when it places a new hook
    void* original_before = nullptr;
    void* also_original_before = nullptr;
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);
};

std::int32_t refuse(std::string& error_text, std::int32_t code, const char* text) {
    error_text = text;
    return code;
}

std::int32_t check_entry(const batch_entry& entry, std::string& error_text) {
    if (entry.target == nullptr) return refuse(error_text, hook_refused, "invalid target");
    if (entry.function != nullptr) return hook_ok;
    if (entry.replacement == nullptr) return refuse(error_text, hook_refused, "no replacement function");
    if (entry.original == nullptr) return refuse(error_text, hook_refused, "no place for the original");
    return hook_ok;
}

bool ranges_meet(const hook_record& a, const hook_record& b) noexcept {
    const auto a_begin = reinterpret_cast<std::uintptr_t>(a.target);
    const auto b_begin = reinterpret_cast<std::uintptr_t>(b.target);
    return a_begin < b_begin + b.install_word && b_begin < a_begin + a.install_word;
}

// Gives the originals back their values from before the group.
void restore_originals(const std::vector<step>& steps) noexcept {
    for (const step& s : steps) {
        if (!s.function_hook) continue;
        std::atomic_ref<void*>(*s.item.original).store(s.original_before, std::memory_order_release);
        if (s.item.also_original != nullptr)
            std::atomic_ref<void*>(*s.item.also_original).store(s.also_original_before, std::memory_order_release);
    }
}

// A prepared stub that no thread can have entered goes back; one that may have been entered
// (its patch was written, or a thread was moved into it) stays, turned to its exit path.
void drop_prepared(std::vector<prepared_patch>& patches, std::size_t entered) noexcept {
    for (std::size_t i = 0; i < patches.size(); ++i) {
        hook_stub* stub = patches[i].record.stub;
        if (i >= entered) {
            release_stub_block(stub);
            continue;
        }
        link_stub_below(stub);
        std::atomic_ref<std::uintptr_t>(stub->dispatch_slot).exchange(reinterpret_cast<std::uintptr_t>(stub->exit_path));
        retire_stub_block(stub);
    }
}

// Validates a join of s at record (hook_lock held): callbacks, the callbacks the hook will
// have before this one; has_replacement, whether it will have a function hook.
std::int32_t check_join(const hook_record& record, const step& s, bool has_replacement, std::size_t callbacks,
                        std::string& error_text) {
    if (record.call_site) return refuse(error_text, hook_refused, "a call hook is at this location");
    if (s.function_hook) {
        if (has_replacement)
            return refuse(error_text, hook_refused, "a function hook of this mod is already at this location");
        return hook_ok;
    }
    if (callbacks >= callback_table_capacity) return refuse(error_text, hook_table_full, "callback table is full");
    return hook_ok;
}

} // namespace

std::int32_t install_batch(const batch_entry* entries, std::size_t count, std::size_t& failed,
                           std::string& error_text) {
    error_text.clear();
    failed = count;
    if (count == 0) return hook_ok;
    if (entries == nullptr) return refuse(error_text, hook_refused, "invalid target");
    std::vector<step> steps;
    std::vector<code_range> ranges;
    try {
        steps.resize(count);
        ranges.reserve(2 * count);
    } catch (const std::bad_alloc&) {
        return refuse(error_text, hook_no_memory, "out of memory");
    }
    prepare_thread_freeze();
    // Before the registry's lock: looking up functions may take the loader's lock.
    for (std::size_t i = 0; i < count; ++i) {
        const batch_entry& entry = entries[i];
        step& s = steps[i];
        failed = i;
        if (const std::int32_t result = check_entry(entry, error_text)) return result;
        s.function_hook = entry.function == nullptr;
        s.item = first_item{entry.function, entry.user_data, slot_owner_mod, nullptr, nullptr, nullptr, nullptr};
        if (!s.function_hook) {
            s.bounds = function_of(entry.target);
            continue;
        }
        s.item.replacement = entry.replacement;
        s.item.identity = entry.identity != nullptr ? entry.identity : entry.replacement;
        s.item.original = entry.original;
        s.item.also_original = entry.also_original;
        s.bounds = function_bounds_of(entry.target);
        if (s.bounds.start != 0 && s.bounds.start != reinterpret_cast<std::uintptr_t>(entry.target))
            return refuse(error_text, hook_refused, "the target is not the start of a function");
        ranges.push_back(replacement_range(s.item.replacement));
        ranges.push_back(replacement_range(s.item.identity));
    }
    failed = count;

    checked_lock lock(hook_lock);
    if (placements_stopped()) return refuse(error_text, hook_refused, mod_stopping_text);
    for (const code_range& range : ranges) note_replacement_range(range);
    code_patch_lock patch_lock(patch_lock_wait_ms);
    if (!patch_lock.held()) return refuse(error_text, hook_threads, "could not stop the other threads");

    std::vector<prepared_patch> patches;
    std::vector<std::size_t> patch_entry; // the entry each patch is for
    std::vector<DWORD> protections;
    try {
        patches.reserve(count);
        patch_entry.reserve(count);
        protections.resize(count, 0);
        hook_registry.reserve(hook_registry.size() + count);
    } catch (const std::bad_alloc&) {
        return refuse(error_text, hook_no_memory, "out of memory");
    }
    for (step& s : steps) {
        if (!s.function_hook) continue;
        s.original_before = std::atomic_ref<void*>(*s.item.original).load(std::memory_order_acquire);
        if (s.item.also_original != nullptr)
            s.also_original_before = std::atomic_ref<void*>(*s.item.also_original).load(std::memory_order_acquire);
    }

    // Every stub is built, and every join checked, before any byte of the game changes.
    auto fail_prepared = [&](std::size_t index, std::int32_t result) {
        failed = index;
        drop_prepared(patches, 0);
        restore_originals(steps);
        return result;
    };
    for (std::size_t i = 0; i < count; ++i) {
        step& s = steps[i];
        void* const target = entries[i].target;
        std::size_t earlier = step::npos;
        for (std::size_t j = 0; j < i && earlier == step::npos; ++j)
            if (entries[j].target == target && steps[j].prepared != step::npos) earlier = j;
        const auto record = find_record(target);
        if (earlier != step::npos || record != hook_registry.end()) {
            // Joins a hook: its own from this group, or one this module placed before.
            const bool existing = earlier == step::npos;
            const hook_record& joined = existing ? *record : patches[steps[earlier].prepared].record;
            bool has_replacement = existing && joined.replacement != nullptr;
            std::size_t callbacks = existing ? joined.callbacks->count : 0;
            for (std::size_t j = 0; j < i; ++j) {
                if (entries[j].target != target) continue;
                if (steps[j].function_hook) has_replacement = true;
                else ++callbacks;
            }
            if (const std::int32_t result = check_join(joined, s, has_replacement, callbacks, error_text))
                return fail_prepared(i, result);
            s.joins = earlier;
            s.existing = earlier == step::npos;
            continue;
        }
        prepared_patch prepared;
        if (const std::int32_t result = prepare_placement(target, s.bounds, s.item, prepared, error_text))
            return fail_prepared(i, result);
        for (const prepared_patch& other : patches) {
            if (!ranges_meet(other.record, prepared.record)) continue;
            patches.push_back(std::move(prepared)); // released with the others
            return fail_prepared(i, refuse(error_text, hook_refused, "the target overlaps another hook's patch"));
        }
        s.prepared = patches.size();
        patches.push_back(std::move(prepared)); // capacity reserved: cannot fail
        patch_entry.push_back(i);
    }
    // Joins of hooks this group places: their stubs are not reachable yet.
    for (std::size_t i = 0; i < count; ++i) {
        step& s = steps[i];
        if (s.joins == step::npos) continue;
        hook_record& record = patches[steps[s.joins].prepared].record;
        if (s.function_hook)
            join_replacement(record, s.item);
        else
            join_callback(record, s.item.function, s.item.user_data, slot_owner_mod, error_text);
    }

    std::size_t writable = 0;
    for (; writable < patches.size(); ++writable) {
        hook_record& record = patches[writable].record;
        if (!VirtualProtect(record.target, record.patch_length, PAGE_EXECUTE_READWRITE, &protections[writable]))
            break;
    }
    auto restore_protections = [&] {
        for (std::size_t i = writable; i-- > 0;) {
            DWORD ignored = 0;
            hook_record& record = patches[i].record;
            VirtualProtect(record.target, record.patch_length, protections[i], &ignored);
            FlushInstructionCache(GetCurrentProcess(), record.target, record.patch_length);
        }
    };
    if (writable != patches.size()) {
        failed = patch_entry[writable];
        restore_protections();
        drop_prepared(patches, 0);
        restore_originals(steps);
        return refuse(error_text, hook_protection, "memory protection at the target not changeable");
    }

    // While threads are stopped nothing may allocate or lock (a stopped thread may hold the
    // heap's lock): the outcome's text is set after they run again.
    const char* refusal = nullptr;
    std::int32_t result = hook_ok;
    std::size_t written = 0;
    std::size_t entered = 0; // stubs a thread may be in: the written ones and the one refused
    std::size_t refused_patch = step::npos;
    {
        thread_freeze frozen;
        const char* reason = nullptr;
        if (!frozen.freeze(reason)) {
            result = hook_threads;
            refusal = "could not stop the other threads";
        } else {
            for (; written < patches.size(); ++written) {
                prepared_patch& p = patches[written];
                const auto where = reinterpret_cast<std::uintptr_t>(p.record.target);
                const std::size_t length = p.record.patch_length;
                std::uint64_t from[max_displaced], to[max_displaced];
                const std::size_t inner = patch_redirects(p.plan, p.record.extras.data(), from, to);
                if (std::memcmp(p.record.target, p.expected, length) != 0) {
                    result = hook_not_relocatable;
                    refusal = "the code at the target changed while it was patched";
                    refused_patch = written;
                    break;
                }
                if (!frozen.redirect(where + 1, where + length, from, to, inner)) {
                    result = hook_threads;
                    refusal = "a thread could not be moved out of the patched bytes";
                    entered = written + 1;
                    refused_patch = written;
                    break;
                }
                // The patch may be shorter than the bytes it was checked against (a 5-byte jump
                // over another hook's absolute one, all of whose bytes come back at removal).
                write_code_bytes(p.record.target, p.patch, p.plan.patch_length);
                FlushInstructionCache(GetCurrentProcess(), p.record.target, length);
            }
            if (result != hook_ok) {
                // Nothing of the group stays: the game's bytes come back before any thread runs.
                if (entered == 0) entered = written;
                for (std::size_t i = written; i-- > 0;) {
                    write_code_bytes(patches[i].record.target, patches[i].expected, patches[i].record.patch_length);
                    FlushInstructionCache(GetCurrentProcess(), patches[i].record.target, patches[i].record.patch_length);
                }
            } else {
                // The joins of hooks placed before go live with the rest (plain stores).
                for (std::size_t i = 0; i < count; ++i) {
                    const step& s = steps[i];
                    if (!s.existing) continue;
                    hook_record& record = *find_record(entries[i].target);
                    if (s.function_hook)
                        join_replacement(record, s.item);
                    else
                        join_callback(record, s.item.function, s.item.user_data, slot_owner_mod, error_text);
                }
            }
        }
    }
    restore_protections();
    if (result != hook_ok) {
        // The patch that was refused; none when the threads could not be stopped.
        failed = refused_patch != step::npos ? patch_entry[refused_patch] : count;
        drop_prepared(patches, entered);
        restore_originals(steps);
        error_text = refusal;
        return result;
    }
    for (prepared_patch& p : patches) {
        link_stub_below(p.record.stub);
        hook_registry.push_back(std::move(p.record)); // capacity reserved above: cannot fail
    }
    return hook_ok;
}

namespace {

// One record the group's removal changes: its callbacks and function hook taken out, and
// whether the hook goes with them.
struct removal_step {
    void* target = nullptr;
    std::vector<callback_slot*> callbacks;
    bool replacement = false;
    bool retire = false;
    std::size_t first_entry = 0;
    DWORD protection = 0;
    std::size_t length = 0;
    removal_plan plan;
};

removal_step* step_for(std::vector<removal_step>& steps, std::size_t used, void* target) noexcept {
    for (std::size_t i = 0; i < used; ++i)
        if (steps[i].target == target) return &steps[i];
    return nullptr;
}

bool claimed(const removal_step& step, const callback_slot* slot) noexcept {
    for (const callback_slot* c : step.callbacks)
        if (c == slot) return true;
    return false;
}

} // namespace

std::int32_t remove_batch(const batch_entry* entries, std::size_t count, std::size_t& failed,
                          std::string& error_text) {
    error_text.clear();
    failed = count;
    if (count == 0) return hook_ok;
    if (entries == nullptr) return refuse(error_text, hook_refused, "invalid target");
    // One step per location at most, each with room for every entry: nothing below allocates.
    std::vector<removal_step> steps;
    std::size_t used = 0;
    try {
        steps.resize(count);
        for (removal_step& step : steps) step.callbacks.reserve(count);
    } catch (const std::bad_alloc&) {
        return refuse(error_text, hook_no_memory, "out of memory");
    }
    prepare_thread_freeze();
    checked_lock lock(hook_lock);
    code_patch_lock patch_lock(patch_lock_wait_ms);
    if (!patch_lock.held()) return refuse(error_text, hook_threads, "could not stop the other threads");

    // Every entry is found before anything changes.
    for (std::size_t i = 0; i < count; ++i) {
        const batch_entry& entry = entries[i];
        failed = i;
        if (entry.target == nullptr) return refuse(error_text, hook_refused, "invalid target");
        const auto record = find_record(entry.target);
        if (record == hook_registry.end()) return refuse(error_text, hook_refused, "no hook at this location");
        removal_step* step = step_for(steps, used, entry.target);
        if (step == nullptr) {
            step = &steps[used++];
            step->target = entry.target;
            step->first_entry = i;
        }
        if (entry.function != nullptr) {
            callback_table* table = record->callbacks;
            const std::uint32_t slots = table == nullptr ? 0 : table->count;
            callback_slot* match = nullptr;
            for (std::uint32_t s = 0; s < slots; ++s) {
                callback_slot& slot = table->slots[s];
                if (slot.function == code_address(entry.function) && slot.user_data == entry.user_data &&
                    !claimed(*step, &slot))
                    match = &slot; // the one added last, as remove_callback takes
            }
            if (match == nullptr) return refuse(error_text, hook_refused, "this callback is not here");
            step->callbacks.push_back(match); // capacity reserved
            continue;
        }
        void* const identity = entry.identity != nullptr ? entry.identity : entry.replacement;
        if (step->replacement || record->replacement == nullptr || record->replacement_identity != identity)
            return refuse(error_text, hook_refused, "this function hook is not here");
        step->replacement = true;
    }
    failed = count;
    steps.resize(used); // shrinks: cannot fail

    // A hook goes when none of its callbacks stays and its function hook, if any, goes too.
    for (removal_step& step : steps) {
        const hook_record& record = *find_record(step.target);
        bool stays = record.replacement != nullptr && !step.replacement;
        const callback_table* table = record.callbacks;
        const std::uint32_t slots = table == nullptr ? 0 : table->count;
        for (std::uint32_t s = 0; s < slots && !stays; ++s)
            stays = table->slots[s].function != nullptr && !claimed(step, &table->slots[s]);
        step.retire = !stays;
    }
    std::size_t writable = 0;
    auto restore_protections = [&] {
        for (std::size_t i = writable; i-- > 0;) {
            if (!steps[i].retire) continue;
            DWORD ignored = 0;
            VirtualProtect(steps[i].target, steps[i].length, steps[i].protection, &ignored);
            FlushInstructionCache(GetCurrentProcess(), steps[i].target, steps[i].length);
        }
    };
    for (; writable < steps.size(); ++writable) {
        removal_step& step = steps[writable];
        if (!step.retire) continue;
        const hook_record& record = *find_record(step.target);
        step.length = std::min<std::uint64_t>(record.patch_length, sizeof record.saved_bytes);
        if (!VirtualProtect(step.target, step.length, PAGE_EXECUTE_READWRITE, &step.protection)) {
            failed = step.first_entry;
            restore_protections();
            return refuse(error_text, hook_protection, "memory protection at the target not changeable");
        }
        step.plan = plan_for(record, step.length);
    }

    {
        // While threads are stopped: plain stores and code writes only.
        thread_freeze frozen;
        const char* reason = nullptr;
        if (!frozen.freeze(reason)) {
            frozen.thaw();
            restore_protections();
            return refuse(error_text, hook_threads, "could not stop the other threads");
        }
        for (removal_step& step : steps) {
            hook_record& record = *find_record(step.target);
            for (callback_slot* slot : step.callbacks)
                std::atomic_ref<void*>(slot->function).store(nullptr, std::memory_order_release);
            if (step.replacement && record.stub != nullptr) take_replacement_out(*record.stub);
            if (!step.retire) continue;
            if (record.stub != nullptr) {
                // What stop_dispatch does after the thaw, but for the block's bookkeeping.
                const auto exit_path = reinterpret_cast<std::uintptr_t>(record.stub->exit_path);
                std::atomic_ref<std::uintptr_t>(record.stub->dispatch_slot).exchange(exit_path);
                if (record.second_slot)
                    std::atomic_ref<std::uintptr_t>(record.stub->second_dispatch_slot).exchange(exit_path);
            }
            if (step.plan.kind == removal_kind::restore) {
                const std::uint8_t* bytes = step.plan.length == step.length ? step.plan.bytes : record.saved_bytes;
                write_code_bytes(step.target, bytes, step.length);
                FlushInstructionCache(GetCurrentProcess(), step.target, step.length);
            }
        }
    }
    restore_protections();
    for (removal_step& step : steps) {
        const auto record = find_record(step.target);
        if (!step.retire) {
            if (step.replacement) {
                record->replacement = nullptr;
                record->replacement_identity = nullptr;
            }
            continue;
        }
        // Otherwise the stub stays reachable through the hook on top and becomes a pass-through.
        if (record->stub != nullptr)
            std::atomic_ref<std::uint32_t>(record->stub->header.retired).store(1, std::memory_order_release);
        stop_dispatch(*record);
        hook_registry.erase(record);
    }
    return hook_ok;
}

} // namespace tw::hooks
