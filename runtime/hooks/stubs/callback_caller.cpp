#include "runtime/hooks/stubs/callback_caller.hpp"

#include <algorithm>
#include <atomic>
#include <exception>

#include "tw/mod.hpp"

namespace tw::hooks {
namespace {

// Takes the callback out of its slot unless someone else did already (it was removed, or
// another thread's run of it threw at the same time): only the one that took it reports. A
// slot is never reused while its hook stays, so what it holds is the callback or null; only
// the slot is kept over the call, which keeps the guarded call as cheap as a plain one.
void drop(callback_slot* slot, const char* what) noexcept {
    std::atomic_ref<void*> function(slot->function);
    void* taken = function.load();
    if (taken == nullptr || !function.compare_exchange_strong(taken, nullptr)) return;
    try {
        mod::log("ERROR in hook callback at 0x%llx: %s",
                 static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(taken)), what);
    } catch (...) {
        // The game's thread goes on without the line.
    }
}

// The block whose callback table holds slot (blocks are 64-byte aligned, the table lies
// before the header).
const hook_stub* stub_of(const callback_slot* slot) noexcept {
    const auto at = reinterpret_cast<std::uintptr_t>(slot);
    for (std::uintptr_t block = at & ~std::uintptr_t{63}; at - block < stub_header_offset; block -= 64) {
        const auto* stub = reinterpret_cast<const hook_stub*>(block);
        if (stub->header.magic == stub_magic && stub->header.self == block) return stub;
    }
    return nullptr;
}

// A rip inside the patched bytes: those bytes are the jump now. At a displaced instruction's
// start the game continues at the same instruction in the relocated copy; anywhere else in
// them the change is not honoured.
void keep_out_of_the_patch(mod::hook_context* context, const callback_slot* slot) noexcept {
    const hook_stub* stub = stub_of(slot);
    if (stub == nullptr) return;
    const std::uint64_t target = stub->header.target;
    const std::size_t patched = std::min<std::size_t>(stub->header.saved_length, absolute_patch_size);
    if (context->rip <= target || context->rip >= target + patched) return;
    for (std::size_t i = 0; i < stub->moved_count && i < absolute_patch_size; ++i)
        if (target + stub->moved_from[i] == context->rip) {
            context->rip = reinterpret_cast<std::uintptr_t>(stub) + stub->moved_to[i];
            return;
        }
    context->rip = target;
}

} // namespace

void call_callback(mod::hook_context* context, std::uintptr_t user_data, mod::hook_function function,
                   callback_slot* slot) noexcept {
    const std::uint64_t rip = context->rip;
    try {
        function(context, user_data);
        if (context->rip != rip) keep_out_of_the_patch(context, slot);
    } catch (const std::exception& e) {
        drop(slot, e.what());
    } catch (...) {
        drop(slot, "unknown exception");
    }
}

std::uint64_t callback_caller_address() noexcept {
    const callback_caller_function caller = &call_callback;
    return reinterpret_cast<std::uintptr_t>(caller);
}

} // namespace tw::hooks
