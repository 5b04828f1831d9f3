#pragma once
// The report's text, written into fixed buffers and then out at once: the log's short form,
// the crash file's full one and the console's copy of the short form. Nothing allocates and
// nothing takes a lock: the process's heap, the loader and any mod may be what broke.
#include <windows.h>

#include "runtime/crash/crash_chain.hpp"
#include "runtime/crash/crash_request.hpp"

namespace tw::crash {

// What the module that writes the report knows of itself.
struct writer_identity {
    const char* module_name;  // the log's tag
    bool mapping_ok;          // the game matched the mapping when this module started
};

void write_report(const crash_request& request, const crash_chain& chain, const writer_identity& self,
                  HANDLE append_mutex) noexcept;

// A line after the report, in the log only ("WARNING: ...").
void write_log_line(const char* text, const writer_identity& self, HANDLE append_mutex) noexcept;

} // namespace tw::crash
