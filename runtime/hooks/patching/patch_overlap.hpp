#pragma once
// Whether the bytes a new patch would write (or move into its stub) overlap the patch of a hook
// that lies elsewhere: another module's hook at a nearby instruction, placed by any copy of the
// runtime. Writing over part of such a jump would break it, and a later removal of either would
// write one hook's bytes into the other's. A hook at the very same location is not an overlap:
// hooks there chain (hook_layout.hpp). Pure byte work: stub headers are read through a function
// the caller supplies, and only the header fields every copy's stubs have are looked at.
#include <cstddef>
#include <cstdint>

#include "runtime/hooks/patching/hook_chain.hpp"

namespace tw::hooks {

// The longest patch any copy writes: a jmp rel32 or call rel32 (5 bytes), or an absolute
// jmp qword [rip+0] followed by its 8-byte destination (14 bytes).
inline constexpr std::size_t longest_patch = 14;
// Bytes the caller reads before begin and after end: a patch that starts up to
// longest_patch - 1 bytes before begin may reach into it, and one that starts just before
// end is read whole.
inline constexpr std::size_t overlap_margin = longest_patch - 1;

// code: the bytes at [code_address, code_address + count), ideally
// [begin - overlap_margin, end + overlap_margin) (fewer where memory is not readable). Returns
// the address of a patch, other than one at begin itself, whose bytes intersect [begin, end):
// a jmp rel32, call rel32 or absolute jmp whose destination is a stub block with a valid
// header (magic, its own address) for that very address; 0 when there is none.
std::uint64_t overlapping_patch(std::uint64_t begin, std::uint64_t end, std::uint64_t code_address,
                                const std::uint8_t* code, std::size_t count, read_stub_header_fn read_header,
                                void* context) noexcept;

} // namespace tw::hooks
