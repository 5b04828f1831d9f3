#include "runtime/log/measured_format.hpp"

#include <cstdio>

// With MinGW, libstdc++ turns on __USE_MINGW_ANSI_STDIO, so vsnprintf is the C99 formatter
// (%zu, %llx, a measuring call with size 0), not msvcrt's.

namespace tw::log {

std::string format_measured_v(const char* format, std::va_list args) {
    // A null format would crash the C library's formatter: it counts as a rejected format.
    if (format == nullptr) return {};
    std::va_list measure;
    va_copy(measure, args);
    const int needed = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);

    std::string text(needed > 0 ? static_cast<std::size_t>(needed) : 0, '\0');
    if (needed > 0) {
        std::va_list fill;
        va_copy(fill, args);
        std::vsnprintf(text.data(), text.size() + 1, format, fill);
        va_end(fill);
    }
    return text;
}

std::string format_measured(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    std::string text = format_measured_v(format, args);
    va_end(args);
    return text;
}

} // namespace tw::log
