#pragma once
// The launcher's report: one line per call, written unbuffered to standard output as UTF-8
// with a bare line feed, so lines from the host DLL and from probe DLLs keep their order.
#include <string>

namespace tw::standin {

// printf-style; the line feed is added.
void out_line(const char* format, ...) __attribute__((format(gnu_printf, 1, 2)));

std::string to_utf8(const wchar_t* text);

// The system's message for a Win32 error code, on one line ("" when it has none).
std::string system_message(unsigned long code);

} // namespace tw::standin
