#pragma once
// The module's lifecycle state, one set per copy of the runtime. Constant-initialised; the
// plain values are written on attach before the worker thread exists and only read after.
#include <atomic>

#include <windows.h>

namespace tw::lifecycle {

struct lifecycle_state {
    const char* module_name = "mod";
    HMODULE module_handle = nullptr;
    HANDLE stop_event = nullptr;     // manual reset, set by twmod_shutdown; closed at unload
    HANDLE worker_thread = nullptr;  // closed at unload
    std::atomic<bool> running{false};       // tw_mod_start was called: tw_mod_stop is due
    std::atomic<bool> mapping_ok{false};    // the running game matched the mapping
    std::atomic<bool> shutdown_done{false}; // once-only guard of shutdown and unload
};

lifecycle_state& lifecycle();

} // namespace tw::lifecycle
