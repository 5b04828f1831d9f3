// The hook functions offered to mods (include/tw/hooks.hpp).
#include "tw/hooks.hpp"

#include "runtime/hooks/hook_install.hpp"
#include "runtime/hooks/hook_removal.hpp"

namespace tw::mod {

std::int32_t add_hook_callback(void* target, hook_function function, std::uintptr_t user_data,
                               std::string& error_text) {
    return tw::hooks::attach_callback(target, function, user_data, error_text);
}

std::int32_t remove_hook_callback(void* target, hook_function function, std::uintptr_t user_data,
                                  std::string& error_text) {
    return tw::hooks::remove_callback(target, tw::hooks::code_address(function), user_data, error_text);
}

std::int32_t remove_hook(void* target, std::string& error_text) {
    return tw::hooks::remove_hook(target, error_text);
}

} // namespace tw::mod
