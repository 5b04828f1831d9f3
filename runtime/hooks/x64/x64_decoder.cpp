#include "runtime/hooks/x64/x64_decoder.hpp"

#include <cstring>

namespace tw::hooks {
namespace {

constexpr std::size_t max_instruction_length = 15;

enum class immediate : std::uint8_t {
    none,
    byte,      // ib
    word,      // iw
    full,      // iz: 2 bytes with the operand-size prefix, else 4
    full_or_64,// B8+r: 8 bytes with REX.W, else as full
    enter,     // iw ib
};

struct cursor {
    const std::uint8_t* code;
    std::size_t available;
    std::size_t position = 0;

    bool has(std::size_t n) const noexcept {
        return position + n <= available && position + n <= max_instruction_length;
    }
};

// Skips ModRM, SIB and displacement. Reports the ModRM reg field, records a RIP-relative
// displacement and whether the operand is rsp or based on it (rex_b: REX.B, which turns rsp
// into r12). False when cut off, or for a 32-bit address size with RIP (EIP-relative), which
// no prologue uses.
bool skip_modrm(cursor& at, bool address32, bool rex_b, x64_instruction& out, std::uint8_t& reg,
                std::uint8_t& mod) noexcept {
    if (!at.has(1)) return false;
    out.modrm_offset = static_cast<std::uint8_t>(at.position);
    const std::uint8_t modrm = at.code[at.position++];
    mod = modrm >> 6;
    reg = (modrm >> 3) & 7;
    const std::uint8_t rm = modrm & 7;
    if (mod == 3) {
        out.stack_operand = rm == 4 && !rex_b;
        return true;
    }
    std::size_t displacement = mod == 1 ? 1 : mod == 2 ? 4 : 0;
    if (rm == 4) {
        if (!at.has(1)) return false;
        const std::uint8_t sib = at.code[at.position++];
        if (mod == 0 && (sib & 7) == 5) displacement = 4;
        else out.stack_operand = (sib & 7) == 4 && !rex_b;
    } else if (mod == 0 && rm == 5) {
        if (address32) return false;
        out.rip_disp_offset = static_cast<std::uint8_t>(at.position);
        displacement = 4;
    }
    if (!at.has(displacement)) return false;
    at.position += displacement;
    return true;
}

std::size_t immediate_size(immediate kind, bool operand16, bool rex_w) noexcept {
    switch (kind) {
    case immediate::none: return 0;
    case immediate::byte: return 1;
    case immediate::word: return 2;
    case immediate::enter: return 3;
    case immediate::full: return operand16 && !rex_w ? 2 : 4;
    case immediate::full_or_64: return rex_w ? 8 : operand16 ? 2 : 4;
    }
    return 0;
}

std::int32_t read_rel32(const std::uint8_t* p) noexcept {
    std::int32_t value;
    std::memcpy(&value, p, 4);
    return value;
}

} // namespace

bool decode_x64(const std::uint8_t* code, std::size_t available, x64_instruction& out) noexcept {
    out = {};
    if (code == nullptr) return false;
    cursor at{code, available};

    bool operand16 = false, address32 = false;
    for (;;) {
        if (!at.has(1)) return false;
        const std::uint8_t b = code[at.position];
        if (b == 0x66) operand16 = true;
        else if (b == 0x67) address32 = true;
        else if (b != 0xF0 && b != 0xF2 && b != 0xF3 && b != 0x2E && b != 0x36 && b != 0x3E &&
                 b != 0x26 && b != 0x64 && b != 0x65)
            break;
        out.has_prefix = true;
        ++at.position;
    }
    std::uint8_t rex = 0;
    if ((code[at.position] & 0xF0) == 0x40) {
        rex = code[at.position++];
        if (!at.has(1)) return false;
    }
    const bool rex_w = (rex & 8) != 0;
    const std::uint8_t op = code[at.position++];

    bool modrm = false;
    immediate imm = immediate::none;
    std::uint8_t reg = 0, mod = 0;

    if (op == 0x0F) {
        if (!at.has(1)) return false;
        const std::uint8_t op2 = code[at.position++];
        if (op2 >= 0x80 && op2 <= 0x8F) {
            if (operand16 || !at.has(4)) return false;
            out.branch = branch_kind::jcc_rel32;
            out.condition = op2 & 0x0F;
            out.displacement = read_rel32(code + at.position);
            at.position += 4;
            out.length = static_cast<std::uint8_t>(at.position);
            return true;
        }
        if (op2 == 0x38) { // three-byte map 0F 38: ModRM, no immediate
            if (!at.has(1)) return false;
            ++at.position;
            modrm = true;
        } else if (op2 == 0x3A) { // three-byte map 0F 3A: ModRM and ib
            if (!at.has(1)) return false;
            ++at.position;
            modrm = true;
            imm = immediate::byte;
        } else if (op2 == 0x0D || (op2 >= 0x10 && op2 <= 0x17) || (op2 >= 0x18 && op2 <= 0x1F) ||
                   (op2 >= 0x28 && op2 <= 0x2F) || (op2 >= 0x40 && op2 <= 0x4F) ||
                   (op2 >= 0x50 && op2 <= 0x6F) || (op2 >= 0x74 && op2 <= 0x76) ||
                   (op2 >= 0x7C && op2 <= 0x7F) || (op2 >= 0x90 && op2 <= 0x9F) || op2 == 0xA3 ||
                   op2 == 0xA5 || op2 == 0xAB || op2 == 0xAD || op2 == 0xAF || op2 == 0xB0 ||
                   op2 == 0xB1 || op2 == 0xB3 || (op2 >= 0xB6 && op2 <= 0xB7) ||
                   (op2 >= 0xBB && op2 <= 0xBF) || op2 == 0xC0 || op2 == 0xC1 || op2 == 0xC3 ||
                   op2 == 0xC7 || (op2 >= 0xD0 && op2 <= 0xFE)) {
            modrm = true;
            if (op2 == 0x1F) out.is_nop = true; // reg field checked below
        } else if (op2 == 0x70 || (op2 >= 0x71 && op2 <= 0x73) || op2 == 0xA4 || op2 == 0xAC ||
                   op2 == 0xBA || op2 == 0xC2 || (op2 >= 0xC4 && op2 <= 0xC6)) {
            modrm = true;
            imm = immediate::byte;
        } else if (op2 == 0xB8) { // popcnt needs F3; without it the opcode is not for user code
            if (!out.has_prefix) return false;
            modrm = true;
        } else if (op2 >= 0xC8 && op2 <= 0xCF) { // bswap
        } else {
            return false;
        }
    } else if (op < 0x40) {
        switch (op & 7) {
        case 0: case 1: case 2: case 3: modrm = true; break;
        case 4: imm = immediate::byte; break;
        case 5: imm = immediate::full; break;
        default: return false; // segment pushes/pops, BCD opcodes, prefixes in the wrong place
        }
    } else if (op >= 0x50 && op <= 0x5F) {
    } else if (op == 0x63) {
        modrm = true;
    } else if (op == 0x68) {
        imm = immediate::full;
    } else if (op == 0x6A) {
        imm = immediate::byte;
    } else if (op == 0x69) {
        modrm = true;
        imm = immediate::full;
    } else if (op == 0x6B) {
        modrm = true;
        imm = immediate::byte;
    } else if (op >= 0x70 && op <= 0x7F) {
        if (!at.has(1)) return false;
        out.branch = branch_kind::jcc_rel8;
        out.condition = op & 0x0F;
        out.displacement = static_cast<std::int8_t>(code[at.position++]);
        out.length = static_cast<std::uint8_t>(at.position);
        return true;
    } else if (op >= 0xE0 && op <= 0xE3) {
        if (operand16 || !at.has(1)) return false;
        out.branch = branch_kind::loop_rel8;
        out.displacement = static_cast<std::int8_t>(code[at.position++]);
        out.length = static_cast<std::uint8_t>(at.position);
        return true;
    } else if (op == 0x80 || op == 0x83) {
        modrm = true;
        imm = immediate::byte;
    } else if (op == 0x81) {
        modrm = true;
        imm = immediate::full;
    } else if ((op >= 0x84 && op <= 0x8E) || op == 0x8F || (op >= 0xD0 && op <= 0xD3)) {
        modrm = true;
    } else if (op >= 0x90 && op <= 0x99) {
        out.is_nop = op == 0x90 && (rex & 1) == 0;
    } else if (op == 0x9C || op == 0x9D || op == 0xC9) {
    } else if (op == 0xA8) {
        imm = immediate::byte;
    } else if (op == 0xA9) {
        imm = immediate::full;
    } else if (op >= 0xB0 && op <= 0xB7) {
        imm = immediate::byte;
    } else if (op >= 0xB8 && op <= 0xBF) {
        imm = immediate::full_or_64;
    } else if (op == 0xC0 || op == 0xC1 || op == 0xC6) {
        modrm = true;
        imm = immediate::byte;
    } else if (op == 0xC7) {
        modrm = true;
        imm = immediate::full;
    } else if (op == 0xC2) {
        imm = immediate::word;
        out.ends_flow = true;
    } else if (op == 0xC3) {
        out.ends_flow = true;
    } else if (op == 0xC8) {
        imm = immediate::enter;
    } else if (op == 0xCC) {
        out.is_int3 = true;
    } else if (op == 0xE8 || op == 0xE9) {
        if (operand16 || !at.has(4)) return false;
        out.branch = op == 0xE8 ? branch_kind::call_rel32 : branch_kind::jmp_rel32;
        out.is_call = op == 0xE8;
        out.ends_flow = op == 0xE9;
        out.displacement = read_rel32(code + at.position);
        at.position += 4;
        out.length = static_cast<std::uint8_t>(at.position);
        return true;
    } else if (op == 0xEB) {
        if (operand16 || !at.has(1)) return false;
        out.branch = branch_kind::jmp_rel8;
        out.ends_flow = true;
        out.displacement = static_cast<std::int8_t>(code[at.position++]);
        out.length = static_cast<std::uint8_t>(at.position);
        return true;
    } else if (op == 0xF6 || op == 0xF7 || op == 0xFE || op == 0xFF) {
        modrm = true;
    } else {
        return false;
    }

    if (modrm) {
        if (!skip_modrm(at, address32, (rex & 1) != 0, out, reg, mod)) return false;
        if (op == 0x0F && out.is_nop && reg != 0) out.is_nop = false;
        if (op == 0x8D && mod == 3) return false; // lea needs a memory operand
        if ((op == 0x8F || op == 0xC6 || op == 0xC7) && reg != 0) return false;
        if (op == 0xF6 || op == 0xF7) {
            if (reg <= 1) imm = op == 0xF6 ? immediate::byte : immediate::full;
        } else if (op == 0xFE) {
            if (reg > 1) return false;
        } else if (op == 0xFF) {
            if (reg == 3 || reg == 5 || reg == 7) return false; // far call/jmp, undefined
            out.is_call = reg == 2;
            out.ends_flow = reg == 4;
        }
    }
    const std::size_t imm_size = immediate_size(imm, operand16, rex_w);
    if (!at.has(imm_size)) return false;
    at.position += imm_size;
    out.length = static_cast<std::uint8_t>(at.position);
    return true;
}

} // namespace tw::hooks
