#pragma once
// The compiled function through which a stub calls each hook callback.
#include <cstdint>

#include "runtime/hooks/stubs/hook_layout.hpp"
#include "tw/hooks.hpp"

namespace tw::hooks {

// Called by the stub's dispatch code (Windows x64 convention) with the slot whose function it
// read. Calls function(context, user_data) inside a try block: the stub has no unwind
// information, so an exception must end here. A callback that throws is dropped from its slot
// (it never runs again) and reported once in the log; the game's call goes on.
using callback_caller_function = void (*)(mod::hook_context* context, std::uintptr_t user_data,
                                          mod::hook_function function, callback_slot* slot);
void call_callback(mod::hook_context* context, std::uintptr_t user_data, mod::hook_function function,
                   callback_slot* slot) noexcept;

// The caller new stubs use: call_callback.
std::uint64_t callback_caller_address() noexcept;

} // namespace tw::hooks
