#include "runtime/hooks/registry/hook_removal.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include <windows.h>

#include "runtime/hooks/patching/code_access.hpp"
#include "runtime/hooks/patching/code_patch_lock.hpp"
#include "runtime/hooks/patching/code_write.hpp"
#include "runtime/hooks/patching/hook_chain.hpp"
#include "runtime/hooks/registry/hook_registry.hpp"
#include "runtime/hooks/registry/hook_removal_parts.hpp"
#include "runtime/hooks/registry/replacement_watch.hpp"
#include "runtime/hooks/stubs/stub_memory.hpp"
#include "runtime/hooks/stubs/stub_reclaim.hpp"
#include "runtime/hooks/tables/slot_hook.hpp"
#include "runtime/threads/thread_freeze.hpp"

namespace tw::hooks {
namespace {

constexpr std::int32_t result_ok = 0;
constexpr std::int32_t result_not_found = 2;
constexpr std::int32_t result_protection = 7;
// How long the end of remove_all_hooks waits for the thread-stopping helper to end, so that its
// block can be released.
constexpr std::uint32_t helper_end_wait_ms = 1000;
// A thread seen inside a block a moment after its hook went is on its way out: look again.
constexpr int reclaim_attempts = 3;

// Set by remove_all_hooks when a thread still ran a function hook's replacement at the end of
// its wait; callbacks_idle then answers false.
constinit std::atomic<bool> replacement_still_running{false};
// Between looks at the threads while a replacement still runs.
constexpr DWORD replacement_poll_ms = 5;

// Waits until no thread runs a replacement of this module, or the deadline. Each look stops
// the threads once, under hook_lock and the patch lock. Returns whether one still runs.
bool wait_for_replacements(ULONGLONG deadline) {
    for (;;) {
        replacement_state state = replacement_state::unknown;
        {
            checked_lock lock(hook_lock);
            code_patch_lock patch_lock(patch_lock_wait_ms);
            if (patch_lock.held()) state = replacements_running();
        }
        if (state == replacement_state::idle) return false;
        if (GetTickCount64() >= deadline) return true;
        Sleep(replacement_poll_ms);
    }
}

// The stubs' count of threads in callbacks, read under hook_lock (the regions may grow). A
// thread that holds hook_lock itself gets 1: it cannot tell, so it is not idle.
std::int32_t counted_in_flight() noexcept {
    try {
        checked_lock lock(hook_lock);
        return callbacks_in_flight();
    } catch (...) {
        return 1;
    }
}

// hook_lock held. Bounded: a few looks, each with the patch lock's bounded wait.
void reclaim_after_removal() {
    for (int attempt = 0; attempt < reclaim_attempts; ++attempt) {
        {
            code_patch_lock patch_lock(patch_lock_wait_ms);
            if (!patch_lock.held()) return;
            reclaim_stub_blocks();
        }
        if (count_stub_memory().retired == 0) return;
        Sleep(1);
    }
}

// Puts bytes back at the target. A patch within one aligned word is restored by one
// compare-and-swap while the game runs. A longer or straddling one is copied while every
// other thread is stopped, so none executes half-restored bytes. No thread needs moving for
// that: the patch is one jmp, so the only instruction boundary inside it is the target itself,
// where a stopped thread runs the restored code; threads inside the stub finish on its
// relocated copy, which stays. If the threads cannot be stopped the copy is made anyway:
// leaving the patch would jump into a stub whose module is going away.
void restore_bytes(void* target, const std::uint8_t* bytes, std::size_t length, freeze_mode mode) {
    if (within_one_word(reinterpret_cast<std::uintptr_t>(target), length)) {
        write_code_bytes(target, bytes, length);
        return;
    }
    thread_freeze frozen(mode);
    const char* reason = nullptr;
    frozen.freeze(reason);
    write_code_bytes(target, bytes, length);
    FlushInstructionCache(GetCurrentProcess(), target, length);
    frozen.thaw();
}

} // namespace

// What to write at the record's target: its saved bytes when the target holds this hook's
// own jump (or, for a record without a stub of ours, whatever it holds), with retired stubs of
// other runtime copies taken out of the chain; nothing when another hook lies on top.
removal_plan plan_for(const hook_record& record, std::size_t length) {
    removal_plan plan;
    if (record.stub == nullptr || (length != patch_size && length != absolute_patch_size)) {
        plan.kind = removal_kind::restore;
        plan.length = std::min(length, sizeof plan.bytes);
        std::memcpy(plan.bytes, record.saved_bytes, plan.length);
        return plan;
    }
    // As many bytes as an absolute jump there has, where readable.
    std::uint8_t current[absolute_patch_size] = {};
    const std::size_t read = copy_readable(record.target, current, sizeof current);
    if (read < patch_size) return plan;
    return plan_removal(reinterpret_cast<std::uint64_t>(record.target), current, read,
                        reinterpret_cast<std::uint64_t>(record.stub), record.saved_bytes, length,
                        read_stub_header, nullptr, record.call_site ? call_rel32 : jmp_rel32);
}

// A pass still in the dispatch code goes on to the relocated copy, not to the replacement.
void take_replacement_out(hook_stub& stub) {
    std::atomic_ref<std::uintptr_t>(stub.continue_slot).exchange(reinterpret_cast<std::uintptr_t>(stub.relocated));
    std::atomic_ref<std::uintptr_t>(stub.replacement).store(0, std::memory_order_release);
}

// No pass through the record's stub runs a callback any more, and its block waits to be
// reclaimed. hook_lock is held.
void stop_dispatch(hook_record& record) noexcept {
    if (record.callbacks != nullptr)
        std::atomic_ref<std::uint32_t>(record.callbacks->count).store(0, std::memory_order_release);
    if (record.stub != nullptr) {
        const auto exit_path = reinterpret_cast<std::uintptr_t>(record.stub->exit_path);
        std::atomic_ref<std::uintptr_t>(record.stub->dispatch_slot).exchange(exit_path);
        take_replacement_out(*record.stub);
        if (record.second_slot)
            std::atomic_ref<std::uintptr_t>(record.stub->second_dispatch_slot).exchange(exit_path);
        retire_stub_block(record.stub);
    }
}

namespace {

// Retires hook_registry[index]; hook_lock is held. The patch lock of the process is taken for
// the read of the target and the write; when it cannot be had in time the removal goes on
// without it (the module is going away: its jump must not stay).
std::int32_t retire(std::size_t index, std::string& error_text, removal_context context) {
    hook_record& record = hook_registry[index];
    const std::size_t length = std::min<std::uint64_t>(record.patch_length, sizeof record.saved_bytes);
    const bool at_detach = context == removal_context::loader_lock_held;
    {
        // The protection changes too under the patch lock: another copy's write between this
        // one's two changes would find the page made read-only again under its feet.
        code_patch_lock patch_lock(at_detach ? patch_lock_wait_at_detach_ms : patch_lock_wait_ms);
        DWORD old_protection = 0;
        if (!VirtualProtect(record.target, length, PAGE_EXECUTE_READWRITE, &old_protection)) {
            error_text = "memory protection at the target not changeable";
            return result_protection;
        }
        const removal_plan plan = plan_for(record, length);
        if (plan.kind == removal_kind::restore) {
            // A retired stub below may give back more bytes than this hook's patch covers (its
            // patch cut an absolute jump): those are made writable too.
            DWORD beyond_protection = 0;
            const bool beyond = plan.length > length &&
                                VirtualProtect(record.target, plan.length, PAGE_EXECUTE_READWRITE, &beyond_protection);
            const bool planned = plan.length == length || beyond;
            restore_bytes(record.target, planned ? plan.bytes : record.saved_bytes, planned ? plan.length : length,
                          at_detach ? freeze_mode::suspend_only : freeze_mode::inspect);
            if (beyond) {
                VirtualProtect(record.target, plan.length, beyond_protection, &beyond_protection);
                FlushInstructionCache(GetCurrentProcess(), record.target, plan.length);
            }
        }
        // Otherwise the stub stays reachable through the hook on top and becomes a pass-through.
        if (plan.kind == removal_kind::pass_through && record.stub != nullptr) note_passed_through(record.stub);
        if (record.stub != nullptr)
            std::atomic_ref<std::uint32_t>(record.stub->header.retired).store(1, std::memory_order_release);
        DWORD ignored = 0;
        VirtualProtect(record.target, length, old_protection, &ignored);
        FlushInstructionCache(GetCurrentProcess(), record.target, length);
    }

    stop_dispatch(record);
    hook_registry.erase(hook_registry.begin() + static_cast<std::ptrdiff_t>(index));
    return result_ok;
}

} // namespace

bool callbacks_attached(const hook_record& record) {
    const callback_table* table = record.callbacks;
    const std::uint32_t count = table == nullptr ? 0 : table->count;
    for (std::uint32_t i = 0; i < count; ++i)
        if (table->slots[i].function != nullptr) return true;
    return false;
}

namespace {

// Takes the record's function hook out while its callbacks stay. hook_lock is held.
void drop_replacement(hook_record& record) {
    if (record.replacement == nullptr || record.stub == nullptr) return;
    take_replacement_out(*record.stub);
    record.replacement = nullptr;
    record.replacement_identity = nullptr;
}

// Whether one of the runtime's own callbacks is attached at the record's hook. hook_lock is held.
bool runtime_callbacks_attached(const hook_record& record) {
    const callback_table* table = record.callbacks;
    const std::uint32_t count = table == nullptr ? 0 : table->count;
    for (std::uint32_t i = 0; i < count; ++i)
        if (table->slots[i].function != nullptr && table->slots[i].owner == slot_owner_runtime) return true;
    return false;
}

// Nulls every callback of a mod at the record's hook. hook_lock is held.
void drop_mod_callbacks(hook_record& record) {
    callback_table* table = record.callbacks;
    const std::uint32_t count = table == nullptr ? 0 : table->count;
    for (std::uint32_t i = 0; i < count; ++i) {
        callback_slot& slot = table->slots[i];
        if (slot.function != nullptr && slot.owner != slot_owner_runtime)
            std::atomic_ref<void*>(slot.function).store(nullptr, std::memory_order_release);
    }
}

// Which of this module's hooks at a target a removal takes: the top one (several function hooks
// there are a stub each), or all of them, the top one first.
enum class removal_scope { top, all };

// remove_hook's steps 2 and 3; for a mod (keep_runtime) the runtime's own callbacks stay.
// A hook that cannot be retired (result 7) keeps every callback: it stays fully active.
std::int32_t remove_locked(void* target, std::string& error_text, bool keep_runtime,
                           removal_context context = removal_context::normal,
                           removal_scope scope = removal_scope::all) {
    checked_lock lock(hook_lock);
    std::size_t index = hook_registry.size();
    bool found = false;
    // From the top down: each removal then finds its own jump at the target, restores, and
    // leaves no pass-through stub behind.
    while (index != 0) {
        hook_record& record = hook_registry[--index];
        if (record.target != target) continue;
        found = true;
        if (keep_runtime && runtime_callbacks_attached(record)) {
            drop_mod_callbacks(record);
            drop_replacement(record);
        } else if (const std::int32_t result = retire(index, error_text, context); result != result_ok) {
            return result;
        }
        if (scope == removal_scope::top) break;
    }
    if (!found) {
        error_text = "no hook at this location";
        return result_not_found;
    }
    return result_ok;
}

std::int32_t remove_checked(void* target, std::string& error_text, bool keep_runtime) {
    error_text.clear();
    if (target == nullptr) {
        error_text = "invalid target";
        return result_not_found;
    }
    prepare_thread_freeze();
    return remove_locked(target, error_text, keep_runtime);
}

} // namespace

std::int32_t remove_callback(void* target, void* function, std::uintptr_t user_data,
                             std::string& error_text) {
    error_text.clear();
    prepare_thread_freeze();
    bool all_removed = true;
    {
        checked_lock lock(hook_lock);
        const auto record = target == nullptr ? hook_registry.end() : find_top_record(target);
        if (record == hook_registry.end()) {
            error_text = "no hook at this location";
            return result_not_found;
        }
        callback_table* table = record->callbacks;
        const std::uint32_t count = table == nullptr ? 0 : table->count;
        callback_slot* match = nullptr;
        for (std::uint32_t i = 0; i < count; ++i) {
            callback_slot& slot = table->slots[i];
            if (slot.function == function && slot.user_data == user_data) match = &slot;
        }
        if (match == nullptr) {
            error_text = "this callback is not here";
            return result_not_found;
        }
        std::atomic_ref<void*>(match->function).store(nullptr, std::memory_order_release);
        // A function hook keeps the hook in place without callbacks.
        all_removed = !callbacks_attached(*record) && record->replacement == nullptr;
    }
    // Only the stub that held the callbacks: this module's other function hooks there stay.
    if (all_removed) return remove_locked(target, error_text, false, removal_context::normal, removal_scope::top);
    return result_ok;
}

std::int32_t remove_hook(void* target, std::string& error_text) {
    return remove_checked(target, error_text, false);
}

std::int32_t remove_function_hook(void* target, void* identity, std::string& error_text) {
    error_text.clear();
    if (target == nullptr) {
        error_text = "invalid target";
        return result_not_found;
    }
    prepare_thread_freeze();
    checked_lock lock(hook_lock);
    if (find_record(target) == hook_registry.end()) {
        error_text = "no hook at this location";
        return result_not_found;
    }
    const auto record = std::find_if(hook_registry.begin(), hook_registry.end(), [&](const hook_record& r) {
        return r.target == target && r.replacement != nullptr && r.replacement_identity == identity;
    });
    if (record == hook_registry.end()) {
        error_text = "this function hook is not here";
        return result_not_found;
    }
    if (callbacks_attached(*record)) {
        drop_replacement(*record);
        return result_ok;
    }
    return retire(static_cast<std::size_t>(record - hook_registry.begin()), error_text, removal_context::normal);
}

std::int32_t remove_mod_callbacks(void* target, std::string& error_text) {
    return remove_checked(target, error_text, true);
}

std::uint64_t remove_all_hooks(std::uint32_t timeout_ms, removal_context context) {
    removal_generation.fetch_add(1, std::memory_order_acq_rel);
    const std::size_t slot_hooks = remove_all_slot_hooks();
    prepare_thread_freeze();
    std::vector<void*> targets;
    {
        checked_lock lock(hook_lock);
        targets.reserve(hook_registry.size());
        for (const hook_record& record : hook_registry) targets.push_back(record.target);
    }
    std::uint64_t removed = slot_hooks;
    std::string error_text;
    for (void* target : targets) {
        error_text.clear();
        if (target == nullptr) continue; // remove_hook refuses a null target without a lock
        // One record a time: a target with several function hooks of this module is listed once each.
        if (remove_locked(target, error_text, false, context, removal_scope::top) == result_ok) ++removed;
    }
    const bool at_detach = context == removal_context::loader_lock_held;
    if (at_detach) {
        checked_lock lock(hook_lock);
        end_thread_freeze_helper();
    }
    // A thread's count in its stub cell is a plain store, which may still wait in its store
    // buffer while it reads a callback table from before the removal: the sleep lets every such
    // store land (Wine 8 leaves FlushProcessWriteBuffers a no-op; Windows makes it sure).
    Sleep(20);
    FlushProcessWriteBuffers();
    const ULONGLONG deadline = GetTickCount64() + timeout_ms;
    while (counted_in_flight() > 0) {
        if (GetTickCount64() >= deadline) break;
        Sleep(1);
    }
    if (!at_detach) {
        // No patch leads into the replacements any more; a thread may still be inside one.
        const bool still_running = wait_for_replacements(deadline);
        replacement_still_running.store(still_running, std::memory_order_release);
        // The blocks of the hooks just removed, once provably empty, let the module's unload
        // release their regions. The detach branch cannot read thread contexts: its blocks stay.
        // The mod's originals are done with once no thread runs a replacement.
        checked_lock lock(hook_lock);
        if (!still_running) retire_kept_stub_blocks();
        reclaim_after_removal();
        end_thread_freeze_helper(helper_end_wait_ms);
    }
    return removed;
}

std::vector<void*> drop_hooks_whose_code_is_gone() {
    std::vector<void*> gone;
    checked_lock lock(hook_lock);
    for (std::size_t i = 0; i < hook_registry.size();) {
        hook_record& record = hook_registry[i];
        MEMORY_BASIC_INFORMATION info{};
        const bool mapped = VirtualQuery(record.target, &info, sizeof info) != 0 && info.State == MEM_COMMIT;
        if (mapped || record.target == nullptr) {
            ++i;
            continue;
        }
        gone.reserve(hook_registry.size());
        gone.push_back(record.target);
        // The stub stays valid memory: a thread still inside it leaves on the way out.
        if (record.stub != nullptr)
            std::atomic_ref<std::uint32_t>(record.stub->header.retired).store(1, std::memory_order_release);
        stop_dispatch(record);
        hook_registry.erase(hook_registry.begin() + static_cast<std::ptrdiff_t>(i));
    }
    return gone;
}

std::size_t stub_blocks_kept_for_good() noexcept {
    try {
        checked_lock lock(hook_lock);
        return count_stub_memory().pinned;
    } catch (...) {
        return 0;
    }
}

std::size_t release_stub_regions() noexcept {
    try {
        checked_lock lock(hook_lock);
        return release_unused_stub_regions();
    } catch (...) {
        return 0; // the lock is held by this very thread: leave the regions
    }
}

void release_thread_cells_of_caller() noexcept {
    // Under the loader's lock: never wait for hook_lock, whose holder may wait for the loader.
    // A cell not given back now stays with the ended thread; later threads count elsewhere.
    try {
        if (!hook_lock.try_lock()) return;
        std::lock_guard<checked_mutex> lock(hook_lock, std::adopt_lock);
        release_thread_cells(static_cast<std::uint32_t>(GetCurrentThreadId()));
    } catch (...) {
        // This very thread holds hook_lock: it ends with the lock held, nothing to give back.
    }
}

bool callbacks_idle() noexcept {
    return counted_in_flight() == 0 &&
           !replacement_still_running.load(std::memory_order_acquire);
}

void clear_hook_aux_list() {
    checked_lock lock(hook_aux_lock);
    if (!hook_aux_list.empty()) hook_aux_list.clear();
}

} // namespace tw::hooks
