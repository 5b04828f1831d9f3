// The virtual-table and import-table hooks offered to mods (include/tw/hooks.hpp).
#include "tw/hooks.hpp"

#include "runtime/game/game_context.hpp"
#include "runtime/hooks/tables/image_tables.hpp"
#include "runtime/hooks/tables/slot_hook.hpp"

namespace tw::mod {
namespace {

std::int32_t refuse(std::string& error_text, std::int32_t code, const char* text) {
    error_text = text;
    return code;
}

bool refused_before_identification(std::int32_t& result, std::string& error_text) {
    if (game::current_game().match() != game::game_match::pending) return false;
    result = refuse(error_text, hook_refused, game::game_not_identified_text);
    return true;
}

// The address of entry index of vtable, or null when it would wrap around.
void** vtable_slot(void** vtable, std::size_t index) noexcept {
    const auto begin = reinterpret_cast<std::uintptr_t>(vtable);
    if (vtable == nullptr || index > (UINTPTR_MAX - begin) / sizeof(void*)) return nullptr;
    return reinterpret_cast<void**>(begin + index * sizeof(void*));
}

std::int32_t place(void** slot, void* replacement, void* identity, void** original, void** also_original,
                   std::string& error_text) {
    const tw::hooks::image_extent image = tw::hooks::image_at(game::current_game().base());
    return tw::hooks::install_slot_hook(slot, replacement, identity, original, also_original, image.begin, image.end,
                                        error_text);
}

} // namespace

std::int32_t add_vtable_hook(void** vtable, std::size_t index, void* replacement, void** original,
                             std::string& error_text) {
    if (std::int32_t result; refused_before_identification(result, error_text)) return result;
    if (vtable == nullptr) return refuse(error_text, hook_refused, "invalid target");
    void** slot = vtable_slot(vtable, index);
    if (slot == nullptr) return refuse(error_text, hook_refused, "the slot is not in the game's image");
    return place(slot, replacement, replacement, original, nullptr, error_text);
}

std::int32_t remove_vtable_hook(void** vtable, std::size_t index, void* replacement, std::string& error_text) {
    if (std::int32_t result; refused_before_identification(result, error_text)) return result;
    return tw::hooks::remove_slot_hook(vtable_slot(vtable, index), replacement, error_text);
}

std::int32_t add_import_hook(const char* dll, const char* function, void* replacement, void** original,
                             std::string& error_text) {
    void** slot = nullptr;
    if (const std::int32_t result = detail::find_import_slot(dll, function, slot, error_text)) return result;
    return place(slot, replacement, replacement, original, nullptr, error_text);
}

std::int32_t remove_import_hook(const char* dll, const char* function, void* replacement, std::string& error_text) {
    void** slot = nullptr;
    if (const std::int32_t result = detail::find_import_slot(dll, function, slot, error_text)) return result;
    return tw::hooks::remove_slot_hook(slot, replacement, error_text);
}

namespace detail {

std::int32_t find_import_slot(const char* dll, const char* function, void**& slot, std::string& error_text) {
    error_text.clear();
    if (std::int32_t result; refused_before_identification(result, error_text)) return result;
    if (dll == nullptr || function == nullptr || *dll == '\0' || *function == '\0')
        return refuse(error_text, hook_refused, "no DLL name or function name");
    switch (tw::hooks::find_import_slot(game::current_game().base(), dll, function, slot)) {
    case tw::hooks::import_lookup::found: return hook_ok;
    case tw::hooks::import_lookup::no_such_dll: return refuse(error_text, hook_refused, "the game does not import this DLL");
    case tw::hooks::import_lookup::no_such_function: break;
    }
    return refuse(error_text, hook_refused, "the game does not import this function from this DLL");
}

std::int32_t add_guarded_slot_hook(void** slot, void* caller, void* identity, void** slot_original, void** original,
                                   std::string& error_text) {
    if (std::int32_t result; refused_before_identification(result, error_text)) return result;
    return place(slot, caller, identity, slot_original, original, error_text);
}

void** vtable_entry(void** vtable, std::size_t index) noexcept { return vtable_slot(vtable, index); }

} // namespace detail

} // namespace tw::mod
