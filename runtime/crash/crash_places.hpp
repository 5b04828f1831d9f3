#pragma once
// Where a crash happened, found without allocating and without the loader's lock (the thread
// that crashed may hold it): the loaded modules with their bounds and file names, hook stubs
// recognised by their layout, and the faulting thread's stack unwound with the platform's
// unwind data.
#include <cstddef>
#include <cstdint>

#include <windows.h>

namespace tw::crash {

struct loaded_module {
    std::uintptr_t base = 0;
    std::uint32_t size = 0;       // SizeOfImage
    std::uint32_t timestamp = 0;  // the file header's TimeDateStamp
    char name[96] = {};           // the file name (UTF-8)
};

// The process's modules, at most max, in the loader's order (the executable first). Reads the
// loader's list in place, as the process-status functions do, without its lock.
std::size_t snapshot_modules(loaded_module* out, std::size_t max) noexcept;
// The module that holds address, or null.
const loaded_module* module_at(const loaded_module* modules, std::size_t count, std::uintptr_t address) noexcept;

// Whether size bytes from address can be read now.
bool readable(std::uintptr_t address, std::size_t size) noexcept;

// A hook stub whose dispatch code holds an address.
struct stub_place {
    std::uintptr_t block = 0;   // 0: the address lies in no stub's dispatch code
    std::uintptr_t target = 0;  // the hooked location
    std::uintptr_t caller = 0;  // the compiled function that calls the callbacks, in the module that placed it
};
stub_place stub_at(std::uintptr_t address) noexcept;

struct stack_frame {
    std::uintptr_t address = 0;
    bool hooked_location = false; // not a return address: the location a stub (the frame before) serves
};

// The frames of the thread whose registers are `context` (a copy; it is changed), the
// faulting address first, at most max_frames. The walk stays between the context's stack
// pointer and stack_base, and ends at the first frame it cannot follow. After a hook stub it
// adds the hooked location, then goes on in its caller.
std::size_t walk_stack(CONTEXT& context, std::uintptr_t stack_base, stack_frame* frames,
                       std::size_t max_frames) noexcept;

} // namespace tw::crash
