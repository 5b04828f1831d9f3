#pragma once
// The absolute jump of a patch whose stub lies out of a jmp rel32's reach: jmp qword [rip+0]
// (FF 25 00 00 00 00) followed by the destination, 14 bytes. The same form is what other
// hooking libraries write, so a target holding it is read as a jump to that address whoever
// wrote it. Pure byte work.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "runtime/hooks/stubs/hook_layout.hpp"

namespace tw::hooks {

inline constexpr std::uint8_t absolute_jump_opcode[6] = {0xFF, 0x25, 0x00, 0x00, 0x00, 0x00};
static_assert(sizeof absolute_jump_opcode + 8 == absolute_patch_size);

inline void make_absolute_jump(std::uint64_t destination, std::uint8_t (&out)[absolute_patch_size]) noexcept {
    std::memcpy(out, absolute_jump_opcode, sizeof absolute_jump_opcode);
    std::memcpy(out + sizeof absolute_jump_opcode, &destination, 8);
}

// Whether bytes[0, length) start with the absolute jump; destination receives where it leads.
inline bool read_absolute_jump(const std::uint8_t* bytes, std::size_t length, std::uint64_t& destination) noexcept {
    if (bytes == nullptr || length < absolute_patch_size ||
        std::memcmp(bytes, absolute_jump_opcode, sizeof absolute_jump_opcode) != 0)
        return false;
    std::memcpy(&destination, bytes + sizeof absolute_jump_opcode, 8);
    return true;
}

} // namespace tw::hooks
