#pragma once
// The patch_overlap.hpp check on the process's own code, for every copy of the runtime in it.
#include <cstdint>

namespace tw::hooks {

// Whether [begin, end) overlaps the patch of a hook at another address, placed by this module
// or by any other (stub headers of every copy are read). The process's patch lock must be held:
// no copy patches while the bytes are read.
bool overlaps_another_location_patch(std::uintptr_t begin, std::uintptr_t end) noexcept;

} // namespace tw::hooks
