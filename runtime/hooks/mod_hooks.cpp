// The hook functions offered to mods (include/tw/hooks.hpp).
#include "tw/hooks.hpp"

#include "runtime/game/game_context.hpp"
#include "runtime/hooks/hook_install.hpp"
#include "runtime/hooks/hook_removal.hpp"

namespace tw::mod {
namespace {

// Before the game was identified (a static constructor, DllMain) every target is refused at
// once: a null one is game_address's answer then, and placing any other would stop the game's
// threads from inside the loader, which holds the load for seconds and then fails.
bool refused_before_identification(std::int32_t& result, std::string& error_text) {
    if (game::current_game().match() != game::game_match::pending) return false;
    error_text = game::game_not_identified_text;
    result = hook_refused;
    return true;
}

} // namespace

std::int32_t add_hook_callback(void* target, hook_function function, std::uintptr_t user_data,
                               std::string& error_text) {
    if (std::int32_t result; refused_before_identification(result, error_text)) return result;
    return tw::hooks::attach_callback(target, function, user_data, error_text);
}

std::int32_t remove_hook_callback(void* target, hook_function function, std::uintptr_t user_data,
                                  std::string& error_text) {
    if (std::int32_t result; refused_before_identification(result, error_text)) return result;
    return tw::hooks::remove_callback(target, tw::hooks::code_address(function), user_data, error_text);
}

std::int32_t remove_hook(void* target, std::string& error_text) {
    if (std::int32_t result; refused_before_identification(result, error_text)) return result;
    return tw::hooks::remove_mod_callbacks(target, error_text);
}

} // namespace tw::mod
