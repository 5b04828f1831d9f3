#include "runtime/hooks/x64/instruction_boundary.hpp"

#include "runtime/hooks/x64/x64_decoder.hpp"

namespace tw::hooks {

boundary_check instruction_boundary(const std::uint8_t* code, std::size_t available, std::size_t target) noexcept {
    boundary_check check;
    if (code == nullptr || target >= available) return check;
    std::size_t at = 0;
    while (at < target) {
        x64_instruction instruction;
        if (!decode_x64(code + at, available - at, instruction) || instruction.length == 0) return check;
        if (at + instruction.length > target) {
            check.answer = boundary_answer::inside;
            check.instruction_at = at;
            return check;
        }
        if (instruction.ends_flow || instruction.is_int3) return check;
        at += instruction.length;
    }
    check.answer = boundary_answer::start;
    check.instruction_at = at;
    return check;
}

} // namespace tw::hooks
