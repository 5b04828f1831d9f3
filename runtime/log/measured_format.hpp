#pragma once
// printf-style formatting into a text of exactly the measured size: one pass measures, the
// second formats. Messages have no length limit and are never cut.
#include <cstdarg>
#include <string>

namespace tw::log {

// A format the formatter rejects (negative measurement), or a null format, gives an empty text.
// args is not consumed: both passes work on copies of it.
std::string format_measured_v(const char* format, std::va_list args);

std::string format_measured(const char* format, ...) __attribute__((format(gnu_printf, 1, 2)));

} // namespace tw::log
