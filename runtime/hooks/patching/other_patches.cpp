#include "runtime/hooks/patching/other_patches.hpp"

#include "runtime/hooks/patching/code_access.hpp"
#include "runtime/hooks/patching/patch_overlap.hpp"
#include "runtime/hooks/stubs/stub_reclaim.hpp"

namespace tw::hooks {

bool overlaps_another_location_patch(std::uintptr_t begin, std::uintptr_t end) noexcept {
    if (end <= begin || end - begin > 64) return false;
    std::uint8_t code[overlap_margin + 64 + overlap_margin];
    const std::size_t wanted = overlap_margin + (end - begin) + overlap_margin;
    std::uintptr_t from = begin > overlap_margin ? begin - overlap_margin : 0;
    std::size_t read = copy_readable(reinterpret_cast<const void*>(from), code, wanted);
    // The bytes before the target lie on a page that cannot be read: no patch reaches from there.
    if (read <= begin - from) {
        from = begin;
        read = copy_readable(reinterpret_cast<const void*>(from), code, wanted - overlap_margin);
    }
    return overlapping_patch(begin, end, from, code, read, read_stub_header, nullptr) != 0;
}

} // namespace tw::hooks
