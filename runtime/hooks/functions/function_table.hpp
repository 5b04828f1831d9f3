#pragma once
// Where the function around a code address starts and ends, from the unwind tables that 64-bit
// Windows code carries (a module's .pdata, or tables registered for generated code).
#include <cstddef>
#include <cstdint>

#include "runtime/hooks/x64/prologue_relocation.hpp"

namespace tw::hooks {

// The first byte of the function (or function part) that contains address, or 0 when no
// unwind table covers it. May take the loader's lock: never call it with hook_lock held (a
// module's detach branch takes hook_lock while the loader's lock is held).
std::uintptr_t function_start(const void* address) noexcept;

// How far past a function's end the next function's start is looked for: further than any
// compiler's padding between two functions.
inline constexpr std::size_t next_function_reach = 64;

// The function around an address as the unwind tables give it; 0 for what they do not say.
struct function_bounds {
    std::uintptr_t start = 0; // its first byte
    std::uintptr_t end = 0;   // the first byte past it
    // The next function's first byte, within next_function_reach of end (of the address, where
    // no entry holds it).
    std::uintptr_t next = 0;
    // Its unwind data names no exception or termination handler and it is no chained part of
    // another function: its code is reached from its first byte alone.
    bool plain = false;

    // The same as offsets from target, for plan_prologue.
    function_extent extent_at(std::uintptr_t target) const noexcept {
        function_extent extent;
        if (end > target) extent.end = end - target;
        if (next > target && next >= end) extent.next = next - target;
        extent.whole = plain && start == target;
        return extent;
    }
};

// Bounds of the function (or function part) that contains address; where no unwind table
// covers it, only the next function's start. Takes the same locks as function_start.
function_bounds function_bounds_of(const void* address) noexcept;

} // namespace tw::hooks
