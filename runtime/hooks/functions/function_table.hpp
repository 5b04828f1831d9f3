#pragma once
// Where the function around a code address starts, from the unwind tables that 64-bit Windows
// code carries (a module's .pdata, or tables registered for generated code).
#include <cstdint>

namespace tw::hooks {

// The first byte of the function (or function part) that contains address, or 0 when no
// unwind table covers it. May take the loader's lock: never call it with hook_lock held (a
// module's detach branch takes hook_lock while the loader's lock is held).
std::uintptr_t function_start(const void* address) noexcept;

} // namespace tw::hooks
