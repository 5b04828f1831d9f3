#pragma once
// Placing hooks and attaching callbacks (result codes and texts in include/tw/hooks.hpp).
#include <cstdint>
#include <string>

#include "runtime/hooks/stubs/hook_layout.hpp"
#include "tw/hooks.hpp"

namespace tw::hooks {

using hook_function = tw::mod::hook_function;

// Places a new hook at target with function(context, user_data) as its first callback.
// Refuses a location that already has a hook.
std::int32_t install_hook(void* target, hook_function function, std::uintptr_t user_data,
                          std::string& error_text);
// Appends a callback to the hook at target: 2 "no hook at this location" when there is none.
std::int32_t add_callback(void* target, hook_function function, std::uintptr_t user_data,
                          std::string& error_text);
// add_callback, placing the hook first when there is none (one step under the registry's lock).
// owner slot_owner_runtime marks the runtime's own callbacks, which a mod's remove_hook keeps.
std::int32_t attach_callback(void* target, hook_function function, std::uintptr_t user_data,
                             std::string& error_text, std::uint64_t owner = slot_owner_mod);

// A function hook: from then on the function at target continues at replacement (after this
// module's callbacks there, if any). *original, and *also_original when not null, receive the
// way to the function as it was before (the stub's relocated copy), set before the hook goes
// live. identity is what remove_function_hook knows it by (the replacement for an untyped hook,
// the mod's own function behind a compiled caller). Refuses a second function hook of this
// module at target.
std::int32_t install_function_hook(void* target, void* replacement, void* identity, void** original,
                                   void** also_original, std::string& error_text);

// A call hook: the call rel32 at call_instruction calls replacement from then on; *original
// receives the way to the function it called before (set before the hook goes live). Removed
// with remove_function_hook(call_instruction, identity), identity the replacement when null;
// *also_original, when not null, receives the original too.
std::int32_t install_call_hook(void* call_instruction, void* replacement, void** original, std::string& error_text,
                               void* identity = nullptr, void** also_original = nullptr);

// The code address remove_callback identifies a callback by.
inline void* code_address(hook_function function) noexcept {
    return reinterpret_cast<void*>(function);
}

} // namespace tw::hooks
