#include "runtime/hooks/callback_caller.hpp"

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

} // namespace

void call_callback(mod::hook_context* context, std::uintptr_t user_data, mod::hook_function function,
                   callback_slot* slot) noexcept {
    try {
        function(context, user_data);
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
