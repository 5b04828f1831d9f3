#pragma once
// The mod console's parts besides open_console (runtime/log/log.hpp): the control handler
// and the hide decision.
#include <windows.h>

namespace tw::log {

// Handles Ctrl+C and Ctrl+Break (the game keeps running); passes every other event on.
BOOL WINAPI console_ctrl_handler(DWORD event);

// TW_HIDE_CONSOLE of 1 to 7 characters beginning with "1", or else the launcher's
// hideConsole setting below APPDATA. An APPDATA value of any length is read whole.
bool should_hide_console();

// Whether the settings file at this path turns hideConsole on. Null, missing or unreadable
// files: false.
bool read_hide_console_setting(const wchar_t* path);

} // namespace tw::log
