#include "runtime/hooks/x64/code_padding.hpp"

#include "runtime/hooks/x64/x64_decoder.hpp"

namespace tw::hooks {

std::size_t padding_instruction(const std::uint8_t* code, std::size_t available) noexcept {
    if (code == nullptr || available == 0) return 0;
    if (code[0] == 0xCC) return 1;
    std::size_t at = 0;
    bool segment = false;
    while (at < available && (code[at] == 0x66 || code[at] == 0x2E)) segment |= code[at++] == 0x2E;
    if (at == available) return 0;
    if (code[at] == 0x90) return segment ? 0 : at + 1;
    if (code[at] != 0x0F) return 0;
    // 0F 1F /0 with any ModRM operand: the decoder gives its length and says whether reg is 0.
    x64_instruction decoded;
    if (!decode_x64(code, available, decoded) || !decoded.is_nop || decoded.length <= at + 1) return 0;
    return decoded.length;
}

bool padding_between(const std::uint8_t* code, std::size_t available, std::size_t from, std::size_t to) noexcept {
    if (code == nullptr || from > to || to > available) return false;
    while (from < to) {
        const std::size_t length = padding_instruction(code + from, to - from);
        if (length == 0) return false;
        from += length;
    }
    return true;
}

} // namespace tw::hooks
