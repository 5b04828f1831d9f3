#pragma once
// Whether a thread still runs code that this module's function hooks lead into: a replacement
// (or the compiled caller of a typed one), or game code that a replacement called through its
// original. Found at shutdown by stopping the other threads and walking their stacks with the
// unwind tables, so a call through a function hook pays nothing for this accounting: no
// counter per call, no cache line shared between the game's threads.
//
// The walk follows compiled code through the unwind tables, and the stubs of every copy of the
// runtime through their headers: a frame of a stub's dispatch code (a thread inside another
// module's callback) is passed with the registers its context saved. Where the walk cannot go
// on (code without unwind tables outside any module image, a thread inside a stub's jumps or
// relocated copy), the stack's first words are looked through for a return address into the
// noted code instead.
#include <cstdint>

namespace tw::hooks {

struct code_range {
    std::uintptr_t begin = 0;
    std::uintptr_t end = 0;
};

// The function around code from the unwind tables, or the module image around it where no
// table covers it. Before hook_lock: the lookup may take the loader's lock.
code_range replacement_range(const void* code) noexcept;
// Keeps the range for the module's life (a thread may enter it after its hook went). hook_lock
// held.
void note_replacement_range(code_range range) noexcept;

enum class replacement_state {
    idle,    // no thread is inside noted code (or nothing was ever noted)
    running, // a thread is
    unknown, // the threads could not be stopped
};

// hook_lock held, not in the detach branch (it stops threads and reads their registers).
replacement_state replacements_running() noexcept;

} // namespace tw::hooks
