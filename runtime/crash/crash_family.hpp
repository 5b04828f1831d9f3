#pragma once
// What each mod module of the process tells the crash report about itself, published at load
// in the process's shared crash state (crash_chain.hpp) and read by whichever module writes
// the report. Everything here is read without a lock and without calling into the other
// module's code beyond read_state, which takes no lock either: the thread that crashed may
// hold any lock of any module.
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace tw::crash {

// A module's state as the report shows it.
struct module_state_view {
    std::int32_t state = -1;  // the status record's state
    char message[128] = {};   // its message
    bool consistent = false;  // false: the record was being written, state and message are unknown
    bool shut_down = false;   // the launcher shut the module down (it stays loaded)
};

struct family_module {
    std::uint32_t layout = 0;           // family_module_layout: a module of another layout is skipped
    std::uintptr_t base = 0;            // the module's image
    std::uint32_t size = 0;             // its SizeOfImage
    const char* name = nullptr;         // its mod name, in its own memory
    void (*read_state)(module_state_view& out) noexcept = nullptr;
    std::atomic<std::uint32_t> worker_thread = 0; // the thread that runs tw_mod_start, 0 before it starts
    // The module's own DLL file, mapped read-only at start-up for its symbol table; null when
    // it could not be mapped.
    std::atomic<const std::uint8_t*> file = nullptr;
    std::atomic<std::size_t> file_size = 0;
};

inline constexpr std::uint32_t family_module_layout = 1;
// More mod modules than a game ever has loaded at once.
inline constexpr std::size_t max_family_modules = 64;

} // namespace tw::crash
