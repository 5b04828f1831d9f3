#pragma once
// printf-style formatting into a text of exactly the measured size: one pass measures, the
// second formats (the runtime's own formatter, printf_engine.hpp). Messages are never cut.
#include <cstdarg>
#include <cstddef>
#include <string>

#include "tw/mod.hpp"

namespace tw::log {

class format_arguments;

// The longest message that is built: what a C formatter can report (INT_MAX bytes).
inline constexpr std::size_t max_message_bytes = 0x7FFFFFFF;

// A rejected format, a null format, a message longer than max_message_bytes or one there is
// no memory for gives an empty text. args is not consumed: both passes work on copies of it.
std::string format_measured_v(const char* format, std::va_list args);

#if defined(__clang__)
std::string format_measured(const char* format, ...) __attribute__((format(printf, 1, 2)));
#else
std::string format_measured(const char* format, ...) TW_PRINTF_LIKE(1, 2);
#endif

// The same with the two passes' arguments supplied: each pass takes the same values, in
// the same order, from its own source.
std::string format_measured_from(const char* format, format_arguments& measure, format_arguments& fill);

} // namespace tw::log
