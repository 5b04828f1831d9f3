#pragma once
// The module's lifecycle state, one set per copy of the runtime. Constant-initialised; the
// plain values are written on attach before the worker thread exists and only read after.
#include <atomic>
#include <cstdint>

#include <windows.h>

#include "runtime/core/module_thread.hpp"

namespace tw::lifecycle {

// Whether tw_mod_start may still begin: the worker claims the start (open -> started) and
// shutdown closes the gate; whoever comes second sees the other's mark, so a shutdown never
// misses a start it must stop, and a start never follows a shutdown.
enum class start_gate : int { open, started, closed };

struct lifecycle_state {
    const char* module_name = "mod";
    HMODULE module_handle = nullptr;
    HANDLE stop_event = nullptr;     // manual reset, set by twmod_shutdown; closed at unload
    module_thread worker;            // the worker thread; holds the module while it runs
    module_thread watch;             // the release watch (release_watch.hpp); holds it too
    std::atomic<start_gate> gate{start_gate::open};
    std::atomic<bool> mapping_ok{false};    // the running game matched the mapping
    std::atomic<bool> shutdown_done{false}; // once-only guard of shutdown and unload
    // Test mods only: run by the worker before it checks the game (to hold a verification
    // open while a test stops the module). Set before module_entry's attach.
    void (*before_game_check)() = nullptr;
};

lifecycle_state& lifecycle();

} // namespace tw::lifecycle
