/*
 * Builds a log line in memory, reading no clock and writing nowhere; the overload taking numbers
 * formats the time first, then hands over to the one that joins the pieces.
 */
#include "runtime/log/line_format.hpp"

#include <cstdio>

namespace tw::log {

std::string format_time_part(unsigned hour, unsigned minute, unsigned second) {
    char buffer[32];
    const int n = std::snprintf(buffer, sizeof buffer, "%02u:%02u:%02u ", hour, minute, second);
    if (n <= 0) return {};
    // Only values far beyond a time of day could reach the end of the buffer.
    const auto length = static_cast<std::size_t>(n) < sizeof buffer ? static_cast<std::size_t>(n)
                                                                     : sizeof buffer - 1;
    // snprintf returns the untruncated length: three ten-digit values give 33, of which 31 bytes
    // are kept.
    return std::string(buffer, length);
}

std::string build_log_line(std::string_view time_part, std::string_view prefix,
                           std::string_view text) {
    std::string line;
    // The 3 counts both brackets and the space, so the appends below need no further allocation.
    line.reserve(time_part.size() + (prefix.empty() ? 0 : prefix.size() + 3) + text.size());
    line.append(time_part);
    if (!prefix.empty()) {
        line.push_back('[');
        line.append(prefix);
        line.append("] ");
    }
    line.append(text);
    return line;
}

std::string build_log_line(unsigned hour, unsigned minute, unsigned second,
                           std::string_view prefix, std::string_view text) {
    return build_log_line(format_time_part(hour, minute, second), prefix, text);
}

} // namespace tw::log
