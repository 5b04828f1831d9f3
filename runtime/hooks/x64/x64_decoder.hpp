#pragma once
// Length and kind of one x64 instruction, enough to move the first instructions of a function
// into a hook stub: legacy prefixes, REX, ModRM/SIB/displacement, immediates, the common one-
// and two-byte opcodes. Anything else is reported as unknown, so the caller refuses the target
// instead of guessing.
#include <cstddef>
#include <cstdint>

namespace tw::hooks {

enum class branch_kind : std::uint8_t {
    none,
    jmp_rel8,   // EB
    jmp_rel32,  // E9
    jcc_rel8,   // 70-7F
    jcc_rel32,  // 0F 80-8F
    call_rel32, // E8
    loop_rel8,  // E0-E3: loopne, loope, loop, jrcxz (rel8 only, no long form)
};

struct x64_instruction {
    std::uint8_t length = 0;
    // Offset of a RIP-relative 32-bit displacement inside the instruction; 0 when it has none.
    std::uint8_t rip_disp_offset = 0;
    branch_kind branch = branch_kind::none;
    std::uint8_t condition = 0;    // jcc: the condition code (low four opcode bits)
    std::uint8_t modrm_offset = 0; // offset of the ModRM byte; 0 when the instruction has none
    bool stack_operand = false;    // its ModRM operand is rsp or is addressed from rsp
    std::int32_t displacement = 0; // relative branches: the signed distance from the next instruction
    bool has_prefix = false;       // any legacy prefix before the opcode
    bool ends_flow = false;        // ret, jmp of any kind: the next byte is not reached from here
    bool is_call = false;          // call of any kind: pushes the address of the next instruction
    bool is_nop = false;           // 90, 66 90, 0F 1F /0: what compilers pad with
    bool is_int3 = false;          // CC: a breakpoint, or padding after the function's end
};

// Decodes the instruction at code[0, available). False when the bytes are not an instruction
// this decoder knows, or are cut off before its end.
bool decode_x64(const std::uint8_t* code, std::size_t available, x64_instruction& out) noexcept;

} // namespace tw::hooks
