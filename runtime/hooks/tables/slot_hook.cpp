#include "runtime/hooks/tables/slot_hook.hpp"

#include <atomic>
#include <cstring>
#include <new>
#include <vector>

#include <windows.h>

#include "runtime/hooks/patching/code_access.hpp"
#include "runtime/hooks/registry/hook_registry.hpp"
#include "runtime/hooks/registry/placement_stop.hpp"
#include "runtime/hooks/registry/replacement_watch.hpp"
#include "tw/hooks.hpp"

namespace tw::hooks {
namespace {

using tw::mod::hook_no_memory;
using tw::mod::hook_not_readable;
using tw::mod::hook_not_relocatable;
using tw::mod::hook_ok;
using tw::mod::hook_protection;
using tw::mod::hook_refused;

// jmp qword [rip+2]; two bytes never executed; the target, 8-byte aligned so that it changes in
// one store. The last unexecuted byte tells a removed hook's thunk, a pass-through to its
// target, from a live one (in every runtime copy of this kind).
struct alignas(16) slot_thunk {
    std::uint8_t code[8];
    void* target;
};
static_assert(sizeof(slot_thunk) == 16);
constexpr std::uint8_t thunk_code[8] = {0xFF, 0x25, 0x02, 0x00, 0x00, 0x00, 0xCC, 0xCC};
constexpr std::size_t thunk_mark_offset = 7;
constexpr std::uint8_t pass_through_mark = 0xC3;
// How many pass-throughs a write-back looks through (each one jump for the calls).
constexpr int pass_through_limit = 64;
constexpr std::size_t thunk_page_size = 0x1000;
constexpr std::size_t thunks_per_page = thunk_page_size / sizeof(slot_thunk);

struct slot_record {
    void** slot;
    slot_thunk* thunk;
    void* original;
    void* identity;
};

// Guarded by hook_lock. The current page of thunks and how many of it are handed out; full
// pages and the records' thunks stay with the process.
constinit std::vector<slot_record> slot_records;
constinit slot_thunk* thunk_page = nullptr;
constinit std::size_t thunks_used = thunks_per_page;

std::int32_t refuse(std::string& error_text, std::int32_t code, const char* text) {
    error_text = text;
    return code;
}

slot_thunk* new_thunk(void* target) noexcept {
    if (thunks_used == thunks_per_page) {
        void* page = VirtualAlloc(nullptr, thunk_page_size, MEM_RESERVE | MEM_COMMIT, PAGE_EXECUTE_READWRITE);
        if (page == nullptr) return nullptr;
        std::memset(page, 0xCC, thunk_page_size);
        thunk_page = static_cast<slot_thunk*>(page);
        thunks_used = 0;
    }
    slot_thunk* thunk = thunk_page + thunks_used++;
    std::memcpy(thunk->code, thunk_code, sizeof thunk_code);
    std::atomic_ref<void*>(thunk->target).store(target, std::memory_order_release);
    FlushInstructionCache(GetCurrentProcess(), thunk, sizeof *thunk);
    return thunk;
}

// A thunk no thread can have reached (its slot was never written) is handed out again.
void give_back(slot_thunk* thunk) noexcept {
    if (thunk_page != nullptr && thunk == thunk_page + thunks_used - 1) --thunks_used;
}

// One aligned 8-byte compare-and-swap in the slot, its page made writable around it. False
// with changed set when the slot no longer held expected; false alone when the page's
// protection could not be changed.
bool swap_slot(void** slot, void* expected, void* value, bool& changed) noexcept {
    changed = false;
    // A slot on a page of code (a linker may put tables there) keeps its page executable: other
    // threads may be running code on it.
    MEMORY_BASIC_INFORMATION page{};
    if (VirtualQuery(slot, &page, sizeof page) != sizeof page) return false;
    constexpr DWORD executable = PAGE_EXECUTE | PAGE_EXECUTE_READ | PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
    const DWORD writable = (page.Protect & executable) != 0 ? PAGE_EXECUTE_READWRITE : PAGE_READWRITE;
    DWORD old_protection = 0;
    if (!VirtualProtect(slot, sizeof(void*), writable, &old_protection)) return false;
    void* seen = expected;
    changed = !std::atomic_ref<void*>(*slot).compare_exchange_strong(seen, value, std::memory_order_acq_rel);
    DWORD ignored = 0;
    VirtualProtect(slot, sizeof(void*), old_protection, &ignored);
    return !changed;
}

// Where value leads past the pass-throughs of removed slot hooks (of any module) it points at.
void* past_pass_throughs(void* value) noexcept {
    for (int i = 0; i < pass_through_limit; ++i) {
        slot_thunk seen;
        if (copy_readable(value, reinterpret_cast<std::uint8_t*>(&seen), sizeof seen) != sizeof seen ||
            std::memcmp(seen.code, thunk_code, thunk_mark_offset) != 0 || seen.code[thunk_mark_offset] != pass_through_mark)
            return value;
        value = seen.target;
    }
    return value;
}

// hook_lock held. The thunk goes to the original and is marked a pass-through, then the slot
// gets the original too when it still holds the thunk (past removed hooks' pass-throughs).
void take_out(const slot_record& record) noexcept {
    std::atomic_ref<void*>(record.thunk->target).store(record.original, std::memory_order_release);
    record.thunk->code[thunk_mark_offset] = pass_through_mark; // never executed
    FlushInstructionCache(GetCurrentProcess(), record.thunk, sizeof *record.thunk);
    if (std::atomic_ref<void*>(*record.slot).load(std::memory_order_acquire) != record.thunk) return;
    bool changed = false;
    swap_slot(record.slot, record.thunk, past_pass_throughs(record.original), changed);
}

} // namespace

std::int32_t install_slot_hook(void** slot, void* replacement, void* identity, void** original,
                               void** also_original, std::uintptr_t image_begin, std::uintptr_t image_end,
                               std::string& error_text) {
    error_text.clear();
    if (slot == nullptr) return refuse(error_text, hook_refused, "invalid target");
    if (replacement == nullptr) return refuse(error_text, hook_refused, "no replacement function");
    if (original == nullptr) return refuse(error_text, hook_refused, "no place for the original");
    const auto where = reinterpret_cast<std::uintptr_t>(slot);
    if (where < image_begin || where >= image_end || image_end - where < sizeof(void*))
        return refuse(error_text, hook_refused, "the slot is not in the game's image");
    if (where % alignof(void*) != 0) return refuse(error_text, hook_refused, "the slot is not aligned to 8 bytes");
    const code_range code = replacement_range(replacement);
    const code_range named = replacement_range(identity);

    checked_lock lock(hook_lock);
    if (placements_stopped()) return refuse(error_text, hook_refused, mod_stopping_text);
    note_replacement_range(code);
    note_replacement_range(named);
    void* value = nullptr;
    if (copy_readable(slot, reinterpret_cast<std::uint8_t*>(&value), sizeof value) != sizeof value)
        return refuse(error_text, hook_not_readable, "the slot is not readable");
    std::uint8_t probe = 0;
    if (value == nullptr || copy_code(value, &probe, 1) != 1)
        return refuse(error_text, hook_not_readable, "the slot does not hold code");
    try {
        slot_records.reserve(slot_records.size() + 1);
    } catch (const std::bad_alloc&) {
        return refuse(error_text, hook_no_memory, "out of memory");
    }
    slot_thunk* thunk = new_thunk(replacement);
    if (thunk == nullptr) return refuse(error_text, hook_no_memory, "out of memory");
    std::atomic_ref<void*>(*original).store(value, std::memory_order_release);
    if (also_original != nullptr) std::atomic_ref<void*>(*also_original).store(value, std::memory_order_release);
    bool changed = false;
    if (!swap_slot(slot, value, thunk, changed)) {
        give_back(thunk);
        if (changed) return refuse(error_text, hook_not_relocatable, "the slot changed while it was hooked");
        return refuse(error_text, hook_protection, "memory protection at the target not changeable");
    }
    slot_records.push_back({slot, thunk, value, identity != nullptr ? identity : replacement});
    return hook_ok;
}

std::int32_t remove_slot_hook(void** slot, void* identity, std::string& error_text) {
    error_text.clear();
    if (slot == nullptr) return refuse(error_text, hook_refused, "invalid target");
    checked_lock lock(hook_lock);
    // The one placed last of this identity there, as a second placement chains on top.
    for (std::size_t i = slot_records.size(); i-- > 0;) {
        if (slot_records[i].slot != slot || slot_records[i].identity != identity) continue;
        take_out(slot_records[i]);
        slot_records.erase(slot_records.begin() + static_cast<std::ptrdiff_t>(i));
        return hook_ok;
    }
    return refuse(error_text, hook_refused, "no slot hook of this mod here");
}

std::size_t remove_all_slot_hooks() noexcept {
    try {
        checked_lock lock(hook_lock);
        const std::size_t count = slot_records.size();
        // The last placed first: each finds its thunk still in the slot where only this
        // module's hooks are on it.
        for (std::size_t i = count; i-- > 0;) take_out(slot_records[i]);
        slot_records.clear();
        return count;
    } catch (...) {
        return 0;
    }
}

std::size_t placed_slot_hook_count() {
    checked_lock lock(hook_lock);
    return slot_records.size();
}

} // namespace tw::hooks
