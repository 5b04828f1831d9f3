#pragma once
// The line builder behind tw::mod::log, and the text conversion the log subsystem shares.
#include <string>
#include <string_view>

#include "tw/mod.hpp"

namespace tw::log {

// Formats the text (no line feed added), stamps it with the local time and the prefix and
// hands it to emit_line. A null format writes nothing.
void write_log_line(const char* format, ...) TW_PRINTF_LIKE(1, 2);

// One finished line to the console (as UTF-16), then to the log file (the bytes unchanged),
// both under log_lock.
void emit_line(std::string_view line);

// UTF-8 to UTF-16 by the platform's rule (invalid sequences become U+FFFD). An empty text, or
// one longer than the platform's int, gives an empty text.
std::wstring to_utf16(std::string_view text);
// UTF-16 to UTF-8, the other way (paths in log lines); the same limits.
std::string to_utf8(std::wstring_view text);

} // namespace tw::log
