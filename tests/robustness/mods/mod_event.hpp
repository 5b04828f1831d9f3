#pragma once
// The test mods' event lines on standard output, "mod-event: <module name> <event>", written in
// one write so that they keep their place among the launcher's own lines.
#include <windows.h>

#include <cstdio>

namespace robustness_test {

inline void say_event(const char* module_name, const char* event) {
    char line[160];
    const int n = std::snprintf(line, sizeof line, "mod-event: %s %s\n", module_name, event);
    if (n <= 0) return;
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), line, static_cast<DWORD>(n), &written, nullptr);
}

} // namespace robustness_test
