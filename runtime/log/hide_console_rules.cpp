/*
 * Decides whether the console is hidden, from a variable's value and a settings file's bytes; both
 * tests are pure and answer false when input is missing.
 */
#include "runtime/log/hide_console_rules.hpp"

namespace tw::log {

bool hide_variable_says_hide(const wchar_t* value, unsigned long length) {
    return value != nullptr && length >= 1 && length < hide_variable_units && value[0] == L'1';
}

bool settings_say_hide(const char* bytes, std::size_t count) {
    if (bytes == nullptr || count < hide_console_key.size()) return false;
    const std::string_view text(bytes, count);
    const auto key = text.find(hide_console_key);
    if (key == std::string_view::npos) return false;
    const auto colon = text.find(':', key);
    if (colon == std::string_view::npos) return false;
    const auto value = text.find_first_not_of(std::string_view(" \t\r\n"), colon + 1);
    if (value == std::string_view::npos) return false;
    // substr clamps at the end, so bytes ending in "tr" compare unequal instead of reading past
    // them.
    return text.substr(value, 4) == "true";
}

} // namespace tw::log
