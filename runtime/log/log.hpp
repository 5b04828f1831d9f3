#pragma once
// The runtime's side of logging: what the lifecycle needs besides tw::mod::log.
#include <cstddef>

namespace tw::log {

// Replaces the bracketed tag of every later line (the mod's module name); an empty prefix
// drops the bracket part; one longer than a module name may be (127 bytes) is cut there.
// Takes log_lock.
void set_log_prefix(const char* prefix, std::size_t length);

// Opens (or adopts) the process's console window with this title, hides it when
// TW_HIDE_CONSOLE or the launcher's hideConsole asks for it, removes its close item and
// registers this module's control handler (Ctrl+C and Ctrl+Break do not end the game).
// True when this module can write to a console afterwards. A second call only re-applies
// the hide decision. Takes log_lock for the whole operation.
bool open_console(const char* title, std::size_t length);

// Unregisters this module's console control handler, if open_console registered it; the
// platform would otherwise call into unloaded code on the next console event. The lifecycle
// calls it on both ways out: in twmod_shutdown, and in the entry point's detach branch
// (safe under the loader lock: it takes no lock of the runtime). Afterwards this module never
// registers the handler again, also not from an open_console still under way; later calls
// do nothing.
void remove_console_ctrl_handler() noexcept;

// At a real unload (FreeLibrary, not process exit), as the entry point's last log step:
// closes the handles this module opened for itself (the append mutex, a console output it
// opened). Nothing of the module runs any more then. Takes log_lock only when it is free at
// once: a holder would be running code that is about to go, and the loader lock must not
// wait for it; the handles are then left open.
void release_log_handles() noexcept;

} // namespace tw::log
