#pragma once
// The bytes of one log line: "HH:MM:SS ", then "[prefix] " when there is a prefix, then the
// text as given. The caller supplies the time and the text (with its line feed).
#include <string>
#include <string_view>

namespace tw::log {

// "%02u:%02u:%02u " of the given time of day (9 bytes for a real time of day).
std::string format_time_part(unsigned hour, unsigned minute, unsigned second);

std::string build_log_line(std::string_view time_part, std::string_view prefix,
                           std::string_view text);

std::string build_log_line(unsigned hour, unsigned minute, unsigned second,
                           std::string_view prefix, std::string_view text);

} // namespace tw::log
