#pragma once
// The function entries of a loaded image, read from its own exception table through its headers.
// RtlLookupFunctionEntry would do the same but takes the loader's function-table locks, which a
// stopped thread may hold: everything that walks stacks while threads are stopped uses this.
#include <cstdint>

#include <windows.h>

namespace tw::hooks {

// The headers of the loaded image that holds address, base its base; null outside every image.
const IMAGE_NT_HEADERS64* image_headers(std::uintptr_t address, std::uintptr_t& base) noexcept;

// The entry of the image's exception table that covers pc, with base the image's base; null
// when pc lies in no image or its table has no entry there (a leaf function).
RUNTIME_FUNCTION* image_function_entry(std::uintptr_t pc, std::uintptr_t& base) noexcept;

} // namespace tw::hooks
