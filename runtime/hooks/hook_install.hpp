#pragma once
// Placing hooks and attaching callbacks (result codes and texts in include/tw/hooks.hpp).
#include <cstdint>
#include <string>

#include "runtime/hooks/hook_layout.hpp"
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

// The code address remove_callback identifies a callback by.
inline void* code_address(hook_function function) noexcept {
    return reinterpret_cast<void*>(function);
}

} // namespace tw::hooks
