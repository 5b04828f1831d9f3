#pragma once
// Where a crash happened, found without allocating: the module an address lies in (its base
// and file name), a mod module's exports read from its image, and the faulting thread's
// stack unwound with the platform's unwind data.
#include <cstddef>
#include <cstdint>

#include <windows.h>

namespace tw::crash {

// The loader lock, taken only when it is free within wait_ms: the thread that crashed may
// hold it for good. With it held, modules cannot unload while the report looks at them and
// their file names can be read; without it, names come from the images themselves.
class loader_lock_turn {
public:
    explicit loader_lock_turn(DWORD wait_ms) noexcept;
    ~loader_lock_turn();
    loader_lock_turn(const loader_lock_turn&) = delete;
    loader_lock_turn& operator=(const loader_lock_turn&) = delete;
    bool held() const noexcept { return cookie_ != 0; }

private:
    ULONG_PTR cookie_ = 0;
};

struct module_place {
    std::uintptr_t base = 0; // 0: the address lies in no loaded image
    char name[192] = {};     // the file name (UTF-8), or the image's own export name
};

// The image that holds address. by_file_name: read the name from the loader (needs the
// loader lock held by this thread); otherwise from the image's export directory, "?" when it
// has none.
module_place find_module(std::uintptr_t address, bool by_file_name) noexcept;

// The address of an export of a loaded image, read from its export directory; null when it
// has none by that name or forwards it elsewhere.
void* find_export(HMODULE module, const char* name) noexcept;

// The return addresses of the thread whose registers are `context` (a copy; it is changed),
// the faulting address first, at most max_frames. The walk stays between the context's stack
// pointer and stack_base, and ends at the first frame it cannot follow.
std::size_t walk_stack(CONTEXT& context, std::uintptr_t stack_base, std::uintptr_t* frames,
                       std::size_t max_frames) noexcept;

// Whether the platform's dispatch of an exception raised at `context` (a copy; it is changed)
// ends without any handler being asked, the unhandled-exception filter included: its walk up
// the stack meets code that has no unwind data and lies in no image (a hook stub), leaves the
// stack, or ends, before it reaches a frame with a handler. The platform then ends the
// process at once. A frame whose handler is cpp_only (this module's C++ personality, which
// never takes an exception of the platform's own) does not count as a handler.
bool no_handler_reached(CONTEXT& context, std::uintptr_t stack_base, const void* cpp_only) noexcept;

} // namespace tw::crash
