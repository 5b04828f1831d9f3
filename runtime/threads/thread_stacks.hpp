#pragma once
// Whether another thread of the process runs code in an address range (a module's image) or
// will return into it: the check that keeps a module from being unloaded under running code,
// whatever put the thread there (a hook callback, a function hook's replacement, a tick, a
// thread the mod started itself).
//
// Every other thread is stopped (thread_freeze.hpp) and each one's stack is walked from its
// registers with the unwind data that compiled 64-bit code carries (RtlVirtualUnwind), up to
// 256 frames: a thread is in the range when its instruction pointer or any return address of
// a live frame lies there. A walk, not a scan of the stack's words for return addresses: a
// scan also finds values left over in the unused slots of live frames (the shadow space of a
// call, padding) from calls that returned long ago - a game thread that ran a callback a
// moment before would keep a well-behaved module loaded. Code without unwind data (a hook
// stub, hand-written code) is taken for a leaf, as the platform does; a walk that cannot go on
// ends there. Threads inside callbacks are also counted by the stubs (callbacks_in_flight()).
//
// The function entries are looked up in the images' own tables (.pdata, through their
// headers), not through RtlLookupFunctionEntry, which takes the loader's function-table locks:
// a stopped thread may hold them, and nothing may wait while the threads are stopped.
#include <cstdint>

namespace tw::hooks {

enum class code_in_use {
    no,      // no other thread runs code of the range or has it on its stack
    yes,     // one still does at the end of the settling time
    unknown, // the threads could not be stopped and looked at
};

// Looks at every other thread, leaving out those for which leave_out(thread id) is true (the
// module's own threads, which hold references of their own). A thread found in the range is
// looked at again every 10 ms for up to settle_ms, since one on its way out (returning from a
// call into the module, ending) leaves it in a moment. Takes hook_lock and the process's patch
// lock; not under the loader's lock, and not with hook_lock held.
code_in_use other_threads_in_code(std::uintptr_t begin, std::uintptr_t end, bool (*leave_out)(std::uint32_t) noexcept,
                                  std::uint32_t settle_ms) noexcept;

// The range of the loaded image that holds address (its base and size from its headers); an
// empty range for an address outside every image.
struct code_range {
    std::uintptr_t begin = 0;
    std::uintptr_t end = 0;
};
code_range image_range_of(const void* address) noexcept;

} // namespace tw::hooks
