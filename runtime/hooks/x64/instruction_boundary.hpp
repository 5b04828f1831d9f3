#pragma once
// Whether a hook target is the start of an instruction, found by decoding the code of its
// function from the function's first byte. A jmp written into the middle of an instruction
// would leave the game running the instruction's tail as code. Pure byte work.
#include <cstddef>
#include <cstdint>

namespace tw::hooks {

enum class boundary_answer {
    start,   // an instruction starts at the target
    inside,  // the target lies inside the instruction that starts at instruction_at
    unknown, // the code before the target could not be followed with confidence
};

struct boundary_check {
    boundary_answer answer = boundary_answer::unknown;
    std::size_t instruction_at = 0;
};

// code[0] is the first byte of the target's function and code[target] the target, both inside
// code[0, available). Decodes instruction after instruction up to the target; the answer is
// unknown when an instruction there is not one the decoder knows, or when the path leaves the
// straight line (a ret, jmp or breakpoint: what follows may be data or padding, not code
// reached from the start).
boundary_check instruction_boundary(const std::uint8_t* code, std::size_t available, std::size_t target) noexcept;

} // namespace tw::hooks
