#include "runtime/hooks/patching/patch_overlap.hpp"

#include <algorithm>
#include <cstring>

namespace tw::hooks {
namespace {

constexpr std::uint8_t absolute_jump[] = {0xFF, 0x25, 0, 0, 0, 0}; // jmp qword [rip+0]

struct decoded_patch {
    std::uint64_t destination = 0;
    std::size_t length = 0;
};

// The patch that may start at code[at]: a rel32 jump or call, or an absolute jump with its
// destination right after it. Only bytes present are read.
decoded_patch decode_at(std::uint64_t address, const std::uint8_t* code, std::size_t available) noexcept {
    decoded_patch out;
    if (available >= patch_size && (code[0] == jmp_rel32 || code[0] == call_rel32)) {
        out.destination = jump_destination(address, code);
        out.length = patch_size;
    } else if (available >= longest_patch && std::memcmp(code, absolute_jump, sizeof absolute_jump) == 0) {
        std::memcpy(&out.destination, code + sizeof absolute_jump, 8);
        out.length = longest_patch;
    }
    return out;
}

} // namespace

std::uint64_t overlapping_patch(std::uint64_t begin, std::uint64_t end, std::uint64_t code_address,
                                const std::uint8_t* code, std::size_t count, read_stub_header_fn read_header,
                                void* context) noexcept {
    if (code == nullptr || read_header == nullptr || end <= begin || code_address > end) return 0;
    const std::uint64_t first = std::max(code_address, begin > overlap_margin ? begin - overlap_margin : 0);
    for (std::uint64_t at = first; at < end && at - code_address < count; ++at) {
        if (at == begin) continue; // the same location: hooks there chain
        const std::size_t offset = static_cast<std::size_t>(at - code_address);
        const decoded_patch patch = decode_at(at, code + offset, count - offset);
        if (patch.length == 0 || patch.destination == 0) continue;
        stub_header header{};
        if (!read_header(patch.destination, header, context)) continue;
        if (header.magic != stub_magic || header.self != patch.destination || header.target != at) continue;
        // The patch covers its jump, and whatever more its stub says it replaced.
        const std::size_t saved = header.saved_length <= stub_saved_capacity ? header.saved_length : 0;
        const std::uint64_t patch_end = at + std::max(patch.length, saved);
        if (at < end && begin < patch_end) return at;
    }
    return 0;
}

} // namespace tw::hooks
