// The hook functions offered to mods (include/tw/hooks.hpp).
#include "tw/hooks.hpp"

#include "runtime/game/game_context.hpp"
#include "runtime/hooks/registry/hook_batch.hpp"
#include "runtime/hooks/registry/hook_install.hpp"
#include "runtime/hooks/registry/hook_registry.hpp"
#include "runtime/hooks/registry/hook_removal.hpp"
#include "runtime/hooks/registry/placement_stop.hpp"
#include "tw/mod.hpp"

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

// A placement once the mod is stopping is refused before anything is looked up (the function's
// bounds may take the loader's lock, which an unload holds); the registry checks again under its
// lock. A null target is "invalid target" whatever the mod's state: the registry says so first.
bool refused_placement(const void* target, std::int32_t& result, std::string& error_text) {
    if (refused_before_identification(result, error_text)) return true;
    if (target == nullptr || !tw::hooks::placements_stopped()) return false;
    error_text = tw::hooks::mod_stopping_text;
    result = hook_refused;
    return true;
}

} // namespace

std::int32_t add_hook_callback(void* target, hook_function function, std::uintptr_t user_data,
                               std::string& error_text) {
    if (std::int32_t result; refused_placement(target, result, error_text)) return result;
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

std::int32_t add_function_hook(void* target, void* replacement, void** original, std::string& error_text) {
    if (std::int32_t result; refused_placement(target, result, error_text)) return result;
    return tw::hooks::install_function_hook(target, replacement, replacement, original, nullptr, error_text);
}

std::int32_t remove_function_hook(void* target, void* replacement, std::string& error_text) {
    if (std::int32_t result; refused_before_identification(result, error_text)) return result;
    return tw::hooks::remove_function_hook(target, replacement, error_text);
}

std::int32_t add_call_hook(void* call_instruction, void* replacement, void** original, std::string& error_text) {
    if (std::int32_t result; refused_placement(call_instruction, result, error_text)) return result;
    return tw::hooks::install_call_hook(call_instruction, replacement, original, error_text);
}

std::int32_t remove_call_hook(void* call_instruction, void* replacement, std::string& error_text) {
    return remove_function_hook(call_instruction, replacement, error_text);
}

namespace detail {

std::int32_t add_guarded_function_hook(void* target, void* caller, void* identity, void** slot_original,
                                       void** original, std::string& error_text) {
    if (std::int32_t result; refused_placement(target, result, error_text)) return result;
    if (slot_original == nullptr) // the typed form passes a null replacement or original on
        return tw::hooks::install_function_hook(target, caller, caller, original, nullptr, error_text);
    return tw::hooks::install_function_hook(target, caller, identity, slot_original, original, error_text);
}

std::int32_t add_guarded_call_hook(void* call_instruction, void* caller, void* identity, void** slot_original,
                                   void** original, std::string& error_text) {
    if (std::int32_t result; refused_before_identification(result, error_text)) return result;
    return tw::hooks::install_call_hook(call_instruction, caller, slot_original, error_text, identity, original);
}

std::int32_t place_hook_group(const hook_group_entry* entries, std::size_t count, std::size_t& failed,
                              std::string& error_text) {
    failed = count;
    if (std::int32_t result; refused_before_identification(result, error_text)) return result;
    return tw::hooks::install_batch(entries, count, failed, error_text);
}

std::int32_t remove_hook_group(const hook_group_entry* entries, std::size_t count, std::size_t& failed,
                               std::string& error_text) {
    failed = count;
    if (std::int32_t result; refused_before_identification(result, error_text)) return result;
    return tw::hooks::remove_batch(entries, count, failed, error_text);
}

std::uint64_t hooks_generation() noexcept {
    return tw::hooks::removal_generation.load(std::memory_order_acquire);
}

void report_function_hook_failure(const void* target, const char* what) noexcept {
    try {
        log("ERROR in function hook at 0x%llx: %s",
            static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(target)), what);
    } catch (...) {
        // The game's call goes on without the line.
    }
}

} // namespace detail

} // namespace tw::mod
