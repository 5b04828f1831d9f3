// A callback's vector registers (include/tw/hooks.hpp): the block the dispatch code saved
// below the context it passes (stub_code.hpp).
#include <cstdint>
#include <cstring>

#include <windows.h>

#include "runtime/hooks/stubs/stub_code.hpp"
#include "tw/hooks.hpp"

namespace tw::mod {

hook_vector_registers* vector_registers(hook_context* context) noexcept {
    using namespace tw::hooks;
    if (context == nullptr) return nullptr;
    const auto at = reinterpret_cast<std::uintptr_t>(context);
    const auto aligned = at & ~std::uintptr_t{15};
    // A running callback's context lies on its own thread's stack, above the callback's frame
    // and so above this one's; every byte between is this thread's committed stack. Nothing
    // is read from memory that could be anything else.
    const auto* tib = reinterpret_cast<const NT_TIB*>(NtCurrentTeb());
    const auto high = reinterpret_cast<std::uintptr_t>(tib->StackBase);
    const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    if (at >= high || high - at < sizeof(hook_context) || aligned < here ||
        aligned - here <= dispatch_vectors_below)
        return nullptr;
    // The mark names a live pass: the dispatch code clears it before the callbacks' frame goes.
    std::uintptr_t mark[2] = {};
    std::memcpy(mark, reinterpret_cast<const void*>(aligned - dispatch_mark_below), sizeof mark);
    if (mark[1] != at || mark[0] == 0 || mark[0] % 64 != 0) return nullptr;
    auto* vectors = reinterpret_cast<hook_vector_registers*>(aligned - dispatch_vectors_below);
    // mxcsr is read on the first call of a pass, the dispatch code's own read saved.
    if (vectors->mxcsr == dispatch_mxcsr_unread) {
        std::uint32_t mxcsr = 0;
        asm volatile("stmxcsr %0" : "=m"(mxcsr));
        vectors->mxcsr = mxcsr;
        vectors->reserved[0] = mxcsr;
    }
    return vectors;
}

} // namespace tw::mod
