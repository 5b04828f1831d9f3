#pragma once
// The references this module holds to itself: every thread of its own holds one while it runs
// (module_thread.hpp). They are counted, so that the loader's count of the module can be
// compared with them (what is left over is the launcher's), and the threads holding one are
// listed, so that a look at the process's threads can leave them out: the code they run stays
// mapped whatever the launcher does. Windows only.
#include <cstdint>

namespace tw {

struct own_references {
    std::uint32_t count = 0;   // references counted now
    std::uint32_t changes = 0; // how often the count changed (wraps); equal readings saw no change
};

// Never above the references really held: one is counted only once it is held, and uncounted
// before it is given back.
own_references own_module_references() noexcept;

// Takes a reference to the module that holds this code (GetModuleHandleExW): its handle, or null.
void* take_module_reference() noexcept;
// Uncounts a reference; its holder then gives it back (FreeLibrary, FreeLibraryAndExitThread).
void uncount_module_reference() noexcept;

// The threads that hold a reference of their own. add is false when the list is full (the
// thread then is looked at like any other).
bool add_reference_holder(std::uint32_t thread_id) noexcept;
void remove_reference_holder(std::uint32_t thread_id) noexcept;
bool is_reference_holder(std::uint32_t thread_id) noexcept;

} // namespace tw
