#pragma once
// The runtime's side of logging: what the lifecycle needs besides tw::mod::log.
#include <cstddef>

namespace tw::log {

// Replaces the bracketed tag of every later line (the mod's module name).
void set_log_prefix(const char* prefix, std::size_t length);
// Opens (or adopts) the process's console window with this title; applies the hide setting.
bool open_console(const char* title, std::size_t length);
// Unregisters this module's console control handler; must run before the module's code is
// unloaded (shutdown and the unload path both call it).
void remove_console_ctrl_handler() noexcept;

} // namespace tw::log
