#pragma once
// When the mod console is to be hidden, decided on values already read from the platform:
// the environment variable TW_HIDE_CONSOLE and the bytes of the launcher's settings file.
#include <cstddef>
#include <string_view>

namespace tw::log {

inline constexpr wchar_t hide_console_variable[] = L"TW_HIDE_CONSOLE";
inline constexpr wchar_t appdata_variable[] = L"APPDATA";
inline constexpr wchar_t launcher_settings_suffix[] = L"\\OrreryModdingLauncher\\settings.json";

// The variable is read into this many units; a longer value does not fit and does not count.
inline constexpr std::size_t hide_variable_units = 8;
// Only the first read of the settings file is examined.
inline constexpr std::size_t settings_read_limit = 16383;
inline constexpr std::string_view hide_console_key = "\"hideConsole\"";

// value: the buffer the variable was read into; length: the platform's result (the
// value's length when it fits, 0 when unset, the needed size when it does not fit).
// Hides when the value has 1 to 7 characters and begins with "1".
bool hide_variable_says_hide(const wchar_t* value, unsigned long length);

// The first "\"hideConsole\"" in the bytes, then the first ":" after it, then any spaces,
// tabs, CR and LF, then the four bytes "true". Bytes, not JSON: the key counts wherever it
// stands. Null or fewer than 13 bytes: false.
bool settings_say_hide(const char* bytes, std::size_t count);

} // namespace tw::log
