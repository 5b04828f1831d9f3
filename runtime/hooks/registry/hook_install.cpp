#include "runtime/hooks/registry/hook_install.hpp"

#include <atomic>
#include <cstring>
#include <new>

#include <windows.h>

#include "runtime/hooks/x64/branch_scan.hpp"
#include "runtime/hooks/x64/instruction_boundary.hpp"
#include "runtime/hooks/functions/known_function_start.hpp"
#include "runtime/hooks/stubs/callback_caller.hpp"
#include "runtime/hooks/patching/code_access.hpp"
#include "runtime/hooks/patching/code_patch_lock.hpp"
#include "runtime/hooks/patching/code_write.hpp"
#include "runtime/hooks/functions/function_table.hpp"
#include "runtime/hooks/patching/hook_chain.hpp"
#include "runtime/hooks/patching/other_patches.hpp"
#include "runtime/hooks/registry/hook_prepare.hpp"
#include "runtime/hooks/registry/hook_registry.hpp"
#include "runtime/hooks/registry/placement_stop.hpp"
#include "runtime/hooks/x64/prologue_relocation.hpp"
#include "runtime/hooks/registry/replacement_watch.hpp"
#include "runtime/hooks/stubs/stub_acquire.hpp"
#include "runtime/hooks/stubs/stub_code.hpp"
#include "runtime/hooks/stubs/stub_memory.hpp"
#include "runtime/hooks/stubs/stub_reclaim.hpp"
#include "runtime/threads/thread_freeze.hpp"

namespace tw::hooks {
namespace {

using tw::mod::hook_no_memory;
using tw::mod::hook_not_readable;
using tw::mod::hook_not_relocatable;
using tw::mod::hook_ok;
using tw::mod::hook_protection;
using tw::mod::hook_refused;
using tw::mod::hook_table_full;
using tw::mod::hook_threads;

// Bytes of the target read: the patch with the instructions it cuts, and the code after it
// that is looked through for branches into the patch.
constexpr std::size_t code_window = branch_scan_limit;
// How long a placement reads the target again when it changed between the read and the write.
constexpr ULONGLONG changed_retry_ms = 2000;
constexpr char changed_text[] = "the code at the target changed while it was patched";

// Reads the target's code into buffer[0, branch_scan_lead + code_window): from the start of its
// function when that lies at most branch_scan_lead bytes before it (lead receives the distance;
// that code may branch into the patch too), then up to code_window bytes from the target.
// Returns the number of bytes from the target on.
std::size_t read_code(std::uintptr_t source, std::uintptr_t start, std::uint8_t* buffer, std::size_t& lead) {
    lead = start != 0 && start < source && source - start <= branch_scan_lead ? source - start : 0;
    std::size_t read = copy_code(reinterpret_cast<const void*>(source - lead), buffer, lead + code_window);
    if (lead != 0 && read <= lead) { // the function's start is code, the target is not
        lead = 0;
        read = copy_code(reinterpret_cast<const void*>(source), buffer, code_window);
    }
    return read - lead;
}

std::int32_t refuse(std::string& error_text, std::int32_t code, const char* text) {
    error_text = text;
    return code;
}

// own: a target whose patches of this module a new stub goes on top of (null: none).
bool overlaps_a_patch(std::uintptr_t begin, std::uintptr_t end, const void* own = nullptr) noexcept {
    for (const hook_record& record : hook_registry) {
        if (own != nullptr && record.target == own) continue;
        const auto other = reinterpret_cast<std::uintptr_t>(record.target);
        if (begin < other + record.patch_length && other < end) return true;
    }
    // Another module's patch (any runtime copy's) at a nearby instruction: the patch lock is held.
    return overlaps_another_location_patch(begin, end);
}

// Fills the next free slot; the stub sees the slot complete before it sees the new count.
std::int32_t append_callback(callback_table& table, hook_function function, std::uintptr_t user_data,
                             std::uint64_t owner, std::string& error_text) {
    const std::uint32_t index = table.count;
    if (index >= callback_table_capacity) return refuse(error_text, hook_table_full, "callback table is full");
    callback_slot& slot = table.slots[index];
    std::atomic_ref<std::uintptr_t>(slot.user_data).store(user_data, std::memory_order_relaxed);
    std::atomic_ref<std::uint64_t>(slot.owner).store(owner, std::memory_order_relaxed);
    std::atomic_ref<void*>(slot.function).store(code_address(function), std::memory_order_release);
    std::atomic_ref<std::uint32_t>(table.count).store(index + 1, std::memory_order_release);
    return hook_ok;
}

// Hands out the way to the function as it was (the stub's relocated copy), then makes the
// replacement live: the continue slot for passes that ran callbacks and, for a new stub
// without callbacks, the dispatch slot itself, so that a call costs one jump more than an
// unhooked one.
void set_replacement(hook_stub& stub, const first_item& item, bool without_callbacks) {
    std::atomic_ref<std::uint32_t>(stub.features).fetch_or(stub_feature_original_given, std::memory_order_acq_rel);
    const auto original = reinterpret_cast<std::uintptr_t>(stub.relocated);
    std::atomic_ref<void*>(*item.original).store(reinterpret_cast<void*>(original), std::memory_order_release);
    if (item.also_original != nullptr)
        std::atomic_ref<void*>(*item.also_original).store(reinterpret_cast<void*>(original), std::memory_order_release);
    const auto code = reinterpret_cast<std::uintptr_t>(item.replacement);
    std::atomic_ref<std::uintptr_t>(stub.replacement).store(code, std::memory_order_release);
    std::atomic_ref<std::uintptr_t>(stub.continue_slot).store(code, std::memory_order_release);
    if (without_callbacks) std::atomic_ref<std::uintptr_t>(stub.dispatch_slot).exchange(code);
}

} // namespace

// A callback for a hook this module already has. A function hook's stub that jumped straight
// to its replacement runs the dispatch code from now on.
std::int32_t join_callback(hook_record& record, hook_function function, std::uintptr_t user_data,
                           std::uint64_t owner, std::string& error_text) {
    if (record.call_site) return refuse(error_text, hook_refused, "a call hook is at this location");
    const std::int32_t result = append_callback(*record.callbacks, function, user_data, owner, error_text);
    if (result == hook_ok && record.stub != nullptr && !record.call_site)
        std::atomic_ref<std::uintptr_t>(record.stub->dispatch_slot)
            .exchange(reinterpret_cast<std::uintptr_t>(record.stub->dispatch_v2));
    return result;
}

std::size_t patch_redirects(const prologue_plan& plan, const hook_extra* map, std::uint64_t* from,
                            std::uint64_t* to) noexcept {
    std::size_t inner = 0;
    for (std::size_t i = 0; i < plan.count; ++i) {
        if (plan.instructions[i].offset == 0 || plan.instructions[i].offset >= plan.patch_length) continue;
        from[inner] = map[i].original;
        to[inner] = map[i].relocated;
        ++inner;
    }
    return inner;
}

namespace {

// A stub block in window: a free one, else one that a reclaim of retired blocks frees (one look,
// and one stop of the threads, frees all that can be, for the next placements too), else a new
// region's. Null when there is none.
hook_stub* find_stub_block(std::uintptr_t source, const address_window& window) {
    hook_stub* stub = allocate_stub_block(source, window.low, window.high, false);
    if (stub == nullptr && reclaim_stub_blocks() != 0) stub = allocate_stub_block(source, window.low, window.high, false);
    if (stub == nullptr) stub = allocate_stub_block(source, window.low, window.high, true);
    return stub;
}

// Writes the jmp over the target's first bytes; VirtualProtect already made them writable.
// Inside one aligned word with no instruction boundary inside the patch, one compare-and-swap
// is enough: a thread is either before the target's first instruction or past the patch.
// Otherwise every other thread is stopped for the copy, and a thread stopped at an instruction
// boundary inside the patch is moved to the same instruction in the stub's relocated copy.
// patch_length: the bytes written (patch_size, or absolute_patch_size); compared: the bytes of
// original that must still be at the target (the saved ones, at least the patch's).
std::int32_t write_patch(void* target, const std::uint8_t* patch, std::size_t patch_length,
                         const std::uint8_t* original, std::size_t compared, const prologue_plan& plan,
                         const hook_extra* map, std::string& error_text) {
    const auto where = reinterpret_cast<std::uintptr_t>(target);
    std::uint64_t from[max_displaced], to[max_displaced];
    const std::size_t inner = patch_redirects(plan, map, from, to);
    if (inner == 0 && within_one_word(where, compared)) {
        if (std::memcmp(target, original, compared) != 0)
            return refuse(error_text, hook_not_relocatable, changed_text);
        write_code_bytes(target, patch, patch_length);
        return hook_ok;
    }
    // While threads are stopped nothing may allocate (a stopped thread may hold the heap's
    // lock): a refusal's text is set after they run again.
    std::int32_t result = hook_ok;
    const char* refusal = nullptr;
    // Blocks waiting for a look at the threads get it from this freeze.
    reclaim_look waiting_blocks;
    {
        thread_freeze frozen;
        const char* reason = nullptr;
        if (!frozen.freeze(reason)) {
            result = hook_threads;
            refusal = "could not stop the other threads";
        } else if (std::memcmp(target, original, compared) != 0) {
            result = hook_not_relocatable;
            refusal = changed_text;
        } else if (!frozen.redirect(where + 1, where + patch_length, from, to, inner)) {
            result = hook_threads;
            refusal = "a thread could not be moved out of the patched bytes";
        } else {
            write_code_bytes(target, patch, patch_length);
            FlushInstructionCache(GetCurrentProcess(), target, patch_length);
            waiting_blocks.look(frozen);
        }
    }
    if (refusal != nullptr) error_text = refusal;
    return result;
}

// Whether write_patch stops the threads for the patch at where.
bool write_stops_threads(std::uintptr_t where, const prologue_plan& plan) noexcept {
    for (std::size_t i = 0; i < plan.count; ++i)
        if (plan.instructions[i].offset != 0 && plan.instructions[i].offset < plan.patch_length) return true;
    return !within_one_word(where, plan.saved_length);
}

struct stub_parts {
    const prologue_plan* plan;
    const std::uint8_t* code;
    std::uintptr_t source;
    std::uint8_t* relocated_offsets;
};

bool build_hook_stub(std::uint8_t* image, std::uint64_t block_address, void* context, const char*& reason) noexcept {
    const auto& parts = *static_cast<const stub_parts*>(context);
    return build_stub(image, block_address, *parts.plan, parts.code, parts.source, callback_caller_address(),
                      parts.relocated_offsets, reason);
}

// Builds the stub, patches the target and adds the record; hook_lock and the patch lock are held.
// function: the target's function as far as known (start 0 when unknown). changed is set when
// the target's bytes were no longer those read: nothing was written then. With prepared, stops
// before the write and hands everything to the caller instead (a group's commit writes it).
std::int32_t place_once(void* target, const function_bounds& function, const first_item& item,
                        std::string& error_text, bool& changed, prepared_patch* prepared = nullptr) {
    changed = false;
    const auto source = reinterpret_cast<std::uintptr_t>(target);
    const void* own = item.stacked ? target : nullptr;
    if (overlaps_a_patch(source, source + patch_size, own))
        return refuse(error_text, hook_refused, "the target overlaps another hook's patch");
    std::uint8_t buffer[branch_scan_lead + code_window];
    std::size_t lead = 0;
    const std::size_t available = read_code(source, function.start, buffer, lead);
    const std::uint8_t* code = buffer + lead;
    if (available < patch_size) {
        // Data, heap or stack: the patch would overwrite values, not instructions.
        std::uint8_t probe[patch_size];
        if (copy_readable(target, probe, sizeof probe) == sizeof probe)
            return refuse(error_text, hook_not_readable, "the target is not code");
        return refuse(error_text, hook_not_readable, "the code at the target is not readable");
    }
    // From the function's start the instructions show whether the target is one's first byte.
    if (lead != 0 && instruction_boundary(buffer, lead + available, lead).answer == boundary_answer::inside)
        return refuse(error_text, hook_refused, "the target is not the start of an instruction");
    // The plan for a patch of patch_length bytes, with the function's code before the target
    // looked through as well.
    const function_extent extent = function.extent_at(source);
    const auto plan_patch = [&](std::size_t patch_length, prologue_plan& plan, const char*& reason) {
        if (!plan_prologue(code, available, source, plan, reason, extent, patch_length)) return false;
        if (lead == 0) return true;
        const branch_scan scan = scan_for_branch_into_patch(buffer, lead + available, lead, plan.covered);
        if (scan.into_patch) {
            reason = "a branch in the function leads into the patched bytes";
            return false;
        }
        if (plan.skips && scan.indirect_jump) {
            reason = code_may_be_reached_text;
            return false;
        }
        return true;
    };
    prologue_plan plan;
    const char* reason = nullptr;
    if (!plan_patch(patch_size, plan, reason)) return refuse(error_text, hook_not_relocatable, reason);
    if (overlaps_a_patch(source, source + plan.covered, own))
        return refuse(error_text, hook_refused, "the target overlaps another hook's patch");

    // Everything that can fail to allocate happens before the game's code is touched.
    hook_record record;
    try {
        record.extras.resize(plan.count);
        hook_registry.reserve(hook_registry.size() + 1);
    } catch (const std::bad_alloc&) {
        return refuse(error_text, hook_no_memory, "out of memory");
    }
    const address_window window = placement_window(plan, code, source);
    std::uint8_t relocated_offsets[max_displaced] = {};
    stub_parts parts{&plan, code, source, relocated_offsets};
    const stub_request request{source, code, window.low, window.high, write_stops_threads(source, plan),
                               item.replacement != nullptr, build_hook_stub, &parts};
    hook_stub* stub = acquire_stub(request, reason);
    if (stub == nullptr && reason != nullptr) return refuse(error_text, hook_not_relocatable, reason);
    if (stub == nullptr) {
        // Nothing within a jmp rel32's reach: the absolute patch, where the first 14 bytes
        // are whole instructions that can move, with its stub anywhere.
        const char* distant_reason = nullptr;
        prologue_plan distant;
        if (!plan_patch(absolute_patch_size, distant, distant_reason))
            return refuse(error_text, hook_no_memory, "no memory for a hook stub near the target");
        if (overlaps_a_patch(source, source + distant.covered, own))
            return refuse(error_text, hook_refused, "the target overlaps another hook's patch");
        const address_window anywhere = far_placement_window(distant, code, source);
        try {
            record.extras.resize(distant.count);
        } catch (const std::bad_alloc&) {
            return refuse(error_text, hook_no_memory, "out of memory");
        }
        plan = distant; // parts points at it
        const stub_request far_request{source, code, anywhere.low, anywhere.high, write_stops_threads(source, plan),
                                       item.replacement != nullptr, build_hook_stub, &parts};
        if (anywhere.low <= anywhere.high) stub = acquire_stub(far_request, reason);
        if (stub == nullptr && reason != nullptr) return refuse(error_text, hook_not_relocatable, reason);
        if (stub == nullptr) {
            for (std::size_t i = 0; i < distant.count; ++i)
                if (distant.instructions[i].decoded.rip_disp_offset != 0)
                    return refuse(error_text, hook_not_relocatable, "a RIP-relative operand would be out of reach of the stub");
            return refuse(error_text, hook_no_memory, "no memory for a hook stub near the target");
        }
    }
    const auto stub_address = reinterpret_cast<std::uintptr_t>(stub);
    callback_table* table = &stub->callbacks;
    if (item.inherit != nullptr) {
        // The callbacks move up before the stub goes live: they run first, then the replacement.
        std::memcpy(table, item.inherit, sizeof *table);
        std::atomic_ref<std::uintptr_t>(stub->dispatch_slot).store(reinterpret_cast<std::uintptr_t>(stub->dispatch_v2));
    }
    if (item.replacement != nullptr)
        set_replacement(*stub, item, item.inherit == nullptr);
    else
        append_callback(*table, item.function, item.user_data, item.owner, error_text);
    FlushInstructionCache(GetCurrentProcess(), stub, stub_block_size);

    record.target = target;
    record.stub = stub;
    record.install_word = plan.covered;
    record.patch_length = plan.saved_length;
    std::memcpy(record.saved_bytes, code, plan.saved_length);
    record.callbacks = table;
    record.second_slot = false;
    record.replacement = item.replacement;
    record.replacement_identity = item.identity;
    for (std::size_t i = 0; i < plan.count; ++i)
        record.extras[i] = {source + plan.instructions[i].offset, stub_address + relocated_offsets[i]};

    std::uint8_t patch[absolute_patch_size];
    const std::size_t patch_length = make_patch(source, stub_address, patch);
    if (prepared != nullptr) {
        static_assert(absolute_patch_size <= sizeof prepared->patch);
        std::memcpy(prepared->patch, patch, patch_length);
        std::memcpy(prepared->expected, code, plan.saved_length);
        prepared->plan = plan;
        prepared->record = std::move(record);
        return hook_ok;
    }

    DWORD old_protection = 0;
    if (!VirtualProtect(target, plan.saved_length, PAGE_EXECUTE_READWRITE, &old_protection)) {
        release_stub_block(stub);
        return refuse(error_text, hook_protection, "memory protection at the target not changeable");
    }
    const std::int32_t written =
        write_patch(target, patch, patch_length, code, plan.saved_length, plan, record.extras.data(), error_text);
    DWORD ignored = 0;
    VirtualProtect(target, plan.saved_length, old_protection, &ignored);
    FlushInstructionCache(GetCurrentProcess(), target, plan.saved_length);
    if (written == hook_not_relocatable && error_text == changed_text) {
        // Refused before any thread was moved: no thread can have entered the stub.
        changed = true;
        release_stub_block(stub);
        return written;
    }
    // From here threads may be inside the stub, and its relocated copy leads on into the stub
    // below, if any.
    link_stub_below(stub);
    if (written != hook_ok) {
        // A thread may have been moved into the relocated copy before the refusal: the stub
        // stays, turned to its exit path, until it is shown to be empty.
        std::atomic_ref<std::uintptr_t>(stub->dispatch_slot).exchange(reinterpret_cast<std::uintptr_t>(stub->exit_path));
        retire_stub_block(stub);
        return written;
    }
    hook_registry.push_back(std::move(record)); // capacity reserved above: cannot fail
    return hook_ok;
}

// place_once under the patch lock of the process. Another writer (outside the runtime copies,
// or one that went on without the lock) may change the target between the read and the
// write: it is read again until the deadline, so hooks placed at the same moment end up
// chained instead of one being refused.
std::int32_t place_hook(void* target, const function_bounds& function, const first_item& item,
                        std::string& error_text) {
    code_patch_lock patch_lock(patch_lock_wait_ms);
    if (!patch_lock.held()) return refuse(error_text, hook_threads, "could not stop the other threads");
    const ULONGLONG deadline = GetTickCount64() + changed_retry_ms;
    for (;;) {
        bool changed = false;
        const std::int32_t result = place_once(target, function, item, error_text, changed);
        if (!changed || GetTickCount64() >= deadline) return result;
        error_text.clear();
        Sleep(1);
    }
}

} // namespace

// The target's function: from the unwind tables, or else its start and the next function's
// from the starts the runtime knows in the game's code; 0 where neither says. May take the
// loader's lock.
function_bounds function_of(const void* target) noexcept {
    function_bounds bounds = function_bounds_of(target);
    if (bounds.start == 0) bounds.start = known_function_start(target);
    const std::uintptr_t after = bounds.end != 0 ? bounds.end - 1 : reinterpret_cast<std::uintptr_t>(target);
    if (bounds.next == 0) bounds.next = known_function_after(after, next_function_reach);
    return bounds;
}

std::int32_t prepare_placement(void* target, const function_bounds& function, const first_item& item,
                               prepared_patch& prepared, std::string& error_text) {
    bool changed = false;
    return place_once(target, function, item, error_text, changed, &prepared);
}

void join_replacement(hook_record& record, const first_item& item) {
    set_replacement(*record.stub, item, false);
    record.replacement = item.replacement;
    record.replacement_identity = item.identity;
}

namespace {

std::int32_t check_arguments(void* target, hook_function function, std::string& error_text) {
    error_text.clear();
    if (target == nullptr) return refuse(error_text, hook_refused, "invalid target");
    if (function == nullptr) return refuse(error_text, hook_refused, "no callback function");
    return hook_ok;
}

} // namespace

std::int32_t install_hook(void* target, hook_function function, std::uintptr_t user_data,
                          std::string& error_text) {
    if (const auto result = check_arguments(target, function, error_text)) return result;
    prepare_thread_freeze();
    // Before the registry's lock: looking up the function may take the loader's lock.
    const function_bounds bounds = function_of(target);
    checked_lock lock(hook_lock);
    if (placements_stopped()) return refuse(error_text, hook_refused, mod_stopping_text);
    if (find_record(target) != hook_registry.end())
        return refuse(error_text, hook_refused, "a hook is already at this location");
    return place_hook(target, bounds, first_item{function, user_data, slot_owner_mod}, error_text);
}

std::int32_t add_callback(void* target, hook_function function, std::uintptr_t user_data,
                          std::string& error_text) {
    if (const auto result = check_arguments(target, function, error_text)) return result;
    checked_lock lock(hook_lock);
    if (placements_stopped()) return refuse(error_text, hook_refused, mod_stopping_text);
    const auto record = find_top_record(target);
    if (record == hook_registry.end()) return refuse(error_text, hook_refused, "no hook at this location");
    return join_callback(*record, function, user_data, slot_owner_mod, error_text);
}

std::int32_t attach_callback(void* target, hook_function function, std::uintptr_t user_data,
                             std::string& error_text, std::uint64_t owner) {
    if (const auto result = check_arguments(target, function, error_text)) return result;
    prepare_thread_freeze();
    // Before the registry's lock: looking up the function may take the loader's lock.
    const function_bounds bounds = function_of(target);
    checked_lock lock(hook_lock);
    if (placements_stopped()) return refuse(error_text, hook_refused, mod_stopping_text);
    const auto record = find_top_record(target);
    if (record != hook_registry.end()) return join_callback(*record, function, user_data, owner, error_text);
    return place_hook(target, bounds, first_item{function, user_data, owner}, error_text);
}

namespace {

// Whether this module has a function hook of identity at target. hook_lock held.
bool has_function_hook(const void* target, const void* identity) noexcept {
    for (const hook_record& record : hook_registry)
        if (record.target == target && record.replacement != nullptr && record.replacement_identity == identity)
            return true;
    return false;
}

// One more function hook of this module where hook_registry[below] already has one: a stub of
// its own on top, so that its original leads to the one below and either comes off alone
// through the chain protocol. The module's callbacks move up with it. hook_lock held.
std::int32_t stack_function_hook(std::size_t below, const function_bounds& function, first_item item,
                                 std::string& error_text) {
    void* const target = hook_registry[below].target;
    callback_table* lower = hook_registry[below].callbacks;
    item.stacked = true;
    const std::uint32_t attached = lower == nullptr ? 0 : lower->count;
    for (std::uint32_t i = 0; i < attached; ++i)
        if (lower->slots[i].function != nullptr) item.inherit = lower;
    const std::int32_t result = place_hook(target, function, item, error_text);
    if (result != hook_ok) return result;
    // hook_registry[below] is still the record below (the new one went to the end). Its
    // callbacks now run above: they go from its table, whose slots are not used again.
    hook_record& record = hook_registry[below];
    const std::uint32_t count = lower == nullptr ? 0 : lower->count;
    for (std::uint32_t i = 0; i < count; ++i)
        std::atomic_ref<void*>(lower->slots[i].function).store(nullptr, std::memory_order_release);
    if (record.stub != nullptr && record.replacement != nullptr)
        std::atomic_ref<std::uintptr_t>(record.stub->dispatch_slot)
            .exchange(reinterpret_cast<std::uintptr_t>(record.replacement));
    return hook_ok;
}

} // namespace

std::int32_t install_function_hook(void* target, void* replacement, void* identity, void** original,
                                   void** also_original, std::string& error_text) {
    error_text.clear();
    if (target == nullptr) return refuse(error_text, hook_refused, "invalid target");
    if (replacement == nullptr) return refuse(error_text, hook_refused, "no replacement function");
    if (original == nullptr) return refuse(error_text, hook_refused, "no place for the original");
    prepare_thread_freeze();
    // Before the registry's lock: looking up the function may take the loader's lock. Where the
    // unwind tables name the function around the target, the target must be its first byte:
    // a replacement is entered as a call of the function.
    const function_bounds bounds = function_bounds_of(target);
    if (bounds.start != 0 && bounds.start != reinterpret_cast<std::uintptr_t>(target))
        return refuse(error_text, hook_refused, "the target is not the start of a function");
    const first_item item{nullptr, 0, slot_owner_mod, replacement, identity, original, also_original};
    const code_range code = replacement_range(replacement);
    const code_range named = replacement_range(identity);
    checked_lock lock(hook_lock);
    if (placements_stopped()) return refuse(error_text, hook_refused, mod_stopping_text);
    note_replacement_range(code);
    note_replacement_range(named);
    const auto record = find_top_record(target);
    if (record == hook_registry.end()) return place_hook(target, bounds, item, error_text);
    if (record->call_site) return refuse(error_text, hook_refused, "a call hook is at this location");
    if (has_function_hook(target, identity))
        return refuse(error_text, hook_refused, "a function hook of this mod is already at this location");
    if (record->replacement == nullptr) {
        // This module's callbacks are there already: they run first, then the replacement.
        join_replacement(*record, item);
        return hook_ok;
    }
    return stack_function_hook(static_cast<std::size_t>(record - hook_registry.begin()), bounds, item, error_text);
}

namespace {

constexpr char not_a_call_text[] = "the instruction at the call site is not a call rel32";

// The stub of a call hook at site, whose call led to callee, as placed at block_address: the
// entry jumps through the dispatch slot to the replacement; the relocated copy, the original,
// and the exit path go on to the callee. Same header as any stub, so the chain protocol of
// every copy follows it.
void build_call_stub(std::uint8_t* block, std::uint64_t block_address, std::uint64_t site,
                     const std::uint8_t* call, std::uint64_t callee, std::uint64_t replacement) {
    clear_stub_block(block); // its count stays zero: nothing runs the dispatch code
    block[0] = 0xFF, block[1] = 0x25; // jmp qword [rip+242]: the dispatch slot
    const std::int32_t to_slot = static_cast<std::int32_t>(stub_dispatch_slot_offset - 6);
    std::memcpy(block + 2, &to_slot, 4);
    const std::uint64_t exit_path = block_address + stub_exit_path_offset;
    std::memcpy(block + stub_second_slot_offset, &exit_path, 8);
    emit_jump(block + stub_relocated_offset, stub_relocated_capacity, block_address + stub_relocated_offset, callee);
    emit_jump(block + stub_exit_path_offset, 8, exit_path, block_address + stub_relocated_offset);
    std::memcpy(block + stub_dispatch_slot_offset, &replacement, 8);
    const std::uint64_t relocated = block_address + stub_relocated_offset;
    std::memcpy(block + stub_continue_slot_offset, &relocated, 8);
    std::memcpy(block + stub_replacement_offset, &replacement, 8);
    const std::uint32_t features = stub_feature_rip_context | stub_feature_original_given;
    std::memcpy(block + stub_features_offset, &features, 4);
    const std::uint32_t capacity = callback_table_capacity;
    std::memcpy(block + stub_table_offset + offsetof(callback_table, capacity), &capacity, 4);
    stub_header header{stub_magic, block_address, site, 0, patch_size, {}};
    std::memcpy(header.saved, call, patch_size);
    std::memcpy(block + stub_header_offset, &header, sizeof header);
}

struct call_stub_parts {
    std::uint64_t site;
    const std::uint8_t* call;
    std::uint64_t callee;
    std::uint64_t replacement;
};

bool build_call_image(std::uint8_t* image, std::uint64_t block_address, void* context, const char*&) noexcept {
    const auto& parts = *static_cast<const call_stub_parts*>(context);
    build_call_stub(image, block_address, parts.site, parts.call, parts.callee, parts.replacement);
    return true;
}

// hook_lock and the patch lock held.
std::int32_t place_call_once(void* site, void* replacement, void* identity, void** original,
                             void** also_original, std::string& error_text, bool& changed) {
    changed = false;
    const auto source = reinterpret_cast<std::uintptr_t>(site);
    std::uint8_t call[patch_size] = {};
    if (copy_code(site, call, patch_size) != patch_size) {
        if (copy_readable(site, call, patch_size) == patch_size)
            return refuse(error_text, hook_not_readable, "the target is not code");
        return refuse(error_text, hook_not_readable, "the code at the target is not readable");
    }
    if (call[0] != call_rel32) return refuse(error_text, hook_refused, not_a_call_text);
    if (overlaps_a_patch(source, source + patch_size))
        return refuse(error_text, hook_refused, "the target overlaps another hook's patch");
    const std::uint64_t callee = jump_destination(source, call);
    hook_record record;
    try {
        hook_registry.reserve(hook_registry.size() + 1);
    } catch (const std::bad_alloc&) {
        return refuse(error_text, hook_no_memory, "out of memory");
    }
    // The new call must reach the stub, and the stub's copy the callee.
    const std::uint64_t reach = 0x7FFFFFFFull - placement_margin;
    const std::uint64_t low = source > reach ? source - reach : 0;
    const std::uint64_t high = source + reach;
    call_stub_parts parts{source, call, callee, reinterpret_cast<std::uintptr_t>(replacement)};
    const stub_request request{source, call, low, high, !within_one_word(source, patch_size), true, build_call_image,
                               &parts};
    const char* reason = nullptr;
    hook_stub* stub = acquire_stub(request, reason);
    if (stub == nullptr) return refuse(error_text, hook_no_memory, "no memory for a hook stub near the target");
    FlushInstructionCache(GetCurrentProcess(), stub, stub_block_size);
    std::atomic_ref<void*>(*original).store(stub->relocated, std::memory_order_release);
    if (also_original != nullptr)
        std::atomic_ref<void*>(*also_original).store(stub->relocated, std::memory_order_release);

    record.target = site;
    record.stub = stub;
    record.install_word = patch_size;
    record.patch_length = patch_size;
    std::memcpy(record.saved_bytes, call, patch_size);
    record.callbacks = &stub->callbacks;
    record.replacement = replacement;
    record.replacement_identity = identity;
    record.call_site = true;

    std::uint8_t patch[patch_size];
    make_jump(source, reinterpret_cast<std::uintptr_t>(stub), patch, call_rel32);
    DWORD old_protection = 0;
    if (!VirtualProtect(site, patch_size, PAGE_EXECUTE_READWRITE, &old_protection)) {
        release_stub_block(stub);
        return refuse(error_text, hook_protection, "memory protection at the target not changeable");
    }
    // The call is one instruction: no thread can stop inside it, so no thread needs moving.
    prologue_plan whole_call;
    whole_call.count = 0;
    const std::int32_t written = write_patch(site, patch, patch_size, call, patch_size, whole_call, nullptr, error_text);
    DWORD ignored = 0;
    VirtualProtect(site, patch_size, old_protection, &ignored);
    FlushInstructionCache(GetCurrentProcess(), site, patch_size);
    if (written != hook_ok) {
        changed = error_text == changed_text;
        release_stub_block(stub); // the call never led here
        return written;
    }
    link_stub_below(stub);
    hook_registry.push_back(std::move(record));
    return hook_ok;
}

} // namespace

std::int32_t install_call_hook(void* call_instruction, void* replacement, void** original, std::string& error_text,
                               void* identity, void** also_original) {
    error_text.clear();
    if (call_instruction == nullptr) return refuse(error_text, hook_refused, "invalid target");
    if (replacement == nullptr) return refuse(error_text, hook_refused, "no replacement function");
    if (original == nullptr) return refuse(error_text, hook_refused, "no place for the original");
    prepare_thread_freeze();
    const code_range code = replacement_range(replacement);
    const code_range named = replacement_range(identity);
    checked_lock lock(hook_lock);
    if (placements_stopped()) return refuse(error_text, hook_refused, mod_stopping_text);
    note_replacement_range(code);
    if (identity != nullptr) note_replacement_range(named);
    if (find_record(call_instruction) != hook_registry.end())
        return refuse(error_text, hook_refused, "a hook is already at this location");
    code_patch_lock patch_lock(patch_lock_wait_ms);
    if (!patch_lock.held()) return refuse(error_text, hook_threads, "could not stop the other threads");
    const ULONGLONG deadline = GetTickCount64() + changed_retry_ms;
    for (;;) {
        bool changed = false;
        const std::int32_t result = place_call_once(call_instruction, replacement,
                                                      identity != nullptr ? identity : replacement, original,
                                                      also_original, error_text, changed);
        if (!changed || GetTickCount64() >= deadline) return result;
        error_text.clear();
        Sleep(1);
    }
}

} // namespace tw::hooks
