#include "runtime/hooks/x64/prologue_relocation.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace tw::hooks;

// Turns two-digit hex pairs into bytes, skipping single spaces wherever they stand between pairs.
// A pair is read as a unit, so every byte in the tables needs both digits; a lone digit at the end
// of the string is dropped.
std::vector<std::uint8_t> bytes_of(const std::string& hex) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < hex.size();) {
        if (hex[i] == ' ') { ++i; continue; }
        out.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
        i += 2;
    }
    return out;
}

// Lies above 4 GB, so the upper half of an address in this code is 1 and not 0. A moved call that
// lost the upper half of its return address would therefore be noticed.
constexpr std::uint64_t source = 0x140001000;
constexpr std::uint64_t near_copy = source + 0x30010;      // a stub 192 KB away
constexpr std::uint64_t far_copy = source + 0x100000010ull; // 4 GB away: no rel32 reaches back

struct plan_case {
    const char* prologue;
    const char* hex;
    std::size_t count;
    std::size_t covered;
    bool falls_through;
    function_extent extent = {}; // what the unwind tables say: offsets from the target, 0 unknown
};

constexpr char reached[] = "code after a jmp or ret in the bytes to patch may be reached from elsewhere";

// MinGW GCC 12 -O2 output (objdump of an object file): each function at a 16-byte boundary,
// the unwind table's end right after its last instruction, padding up to the next one.
constexpr char gcc_zero[] = "31 c0 c3 66 66 2e 0f 1f 84 00 00 00 00 00 66 90 8d 04 11 c3";          // xor eax,eax; ret
constexpr char gcc_add[] = "8d 04 11 c3 66 66 2e 0f 1f 84 00 00 00 00 00 90 e9 00 00 00 00";      // lea eax,[rcx+rdx]; ret
constexpr char gcc_neg_tail[] = "48 f7 d8 c3 66 0f 1f 84 00 00 00 00 00 85 c9";                   // neg rax; ret (at +3)
// The end of a loop function: ret, a nop aligning the code a jle leads to, then that code.
constexpr char gcc_loop_tail[] = "89 d0 c3 0f 1f 40 00 31 d2 89 d0 c3 90 90 90";

// Typical prologues and what a 5-byte patch displaces of them (trailing bytes are the rest of
// the function and must not be taken).
const plan_case accepted[] = {
    {"push rbp; mov rbp,rsp; sub rsp,0x20", "55 48 89 e5 48 83 ec 20 31 c0", 3, 8, true},
    {"mov [rsp+8],rbx; push rdi", "48 89 5c 24 08 57 48 83 ec 20", 1, 5, true},
    {"sub rsp,0x28; mov rax,[rip+x]", "48 83 ec 28 48 8b 05 f0 0f 00 00 c3", 2, 11, true},
    {"lea rax,[rip+x]; ret", "48 8d 05 00 01 00 00 c3 cc cc", 1, 7, true},
    {"mov rax,[rip-x]; ret", "48 8b 05 00 f0 ff ff c3", 1, 7, true},
    {"jmp rel32 (a thunk)", "e9 00 10 00 00 cc cc cc", 1, 5, false},
    {"jmp rel8 then int3 padding", "eb 20 cc cc cc 55", 1, 5, false},
    {"ret then int3 padding", "c3 cc cc cc cc 55", 1, 5, false},
    {"call rel32: the callee returns into the game", "e8 00 01 00 00 48 83 c4 28", 1, 5, false},
    {"push rbx; call rel32", "53 e8 00 01 00 00 5b c3", 2, 6, false},
    {"call $+5; pop rax", "e8 00 00 00 00 58 c3", 1, 5, false},
    {"sub rsp,0x28; call [rip+x]", "48 83 ec 28 ff 15 00 10 00 00 c3", 2, 10, false},
    {"push rbx; nops; call rax", "53 90 90 90 ff d0 c3", 5, 6, false},
    {"push rbx; call [r12+8]", "53 90 90 41 ff 54 24 08 c3", 4, 8, false},
    {"loop rel8", "e2 10 90 90 90 90", 4, 5, true},
    {"test ecx,ecx; jrcxz rel8; nop", "85 c9 e3 20 90 c3", 3, 5, true},
    // Branches in the body that stay out of the patched bytes.
    {"a loop back to the target's first byte", "31 c0 48 89 c1 ff c9 75 f7 c3", 2, 5, true},
    {"a loop back to the first byte after the patch", "55 48 89 e5 48 83 ec 20 ff c9 75 fc c3", 3, 8, true},
    {"a branch into the patch behind a ret and padding", "55 48 89 e5 48 83 ec 20 c3 cc cc 75 f5", 3, 8, true},
    {"a branch into the patch behind an unknown instruction", "55 48 89 e5 48 83 ec 20 0f 0b 75 f5", 3, 8, true},
    {"test ecx,ecx; je rel8; mov rbp,rsp", "85 c9 74 10 48 89 e5 c3", 3, 7, true},
    {"xor eax,eax; jne rel32", "31 c0 0f 85 00 02 00 00 c3", 2, 8, true},
    {"jmp [rip+x] (an import thunk)", "ff 25 00 20 00 00 cc cc", 1, 6, false},
    {"five one-byte pushes", "50 51 52 53 55 56", 5, 5, true},
    {"endbr64; push rbp", "f3 0f 1e fa 55 48 89 e5", 2, 5, true},
    // A branch to the target itself goes to the patch, its own entry: the callbacks run again.
    {"je back to the target", "85 c9 74 fc 90 90 90", 3, 5, true},
    {"jmp to itself over int3 padding", "eb fe cc cc cc cc", 1, 5, false},
    {"loop back to the target", "90 90 90 e2 fb", 4, 5, true},
    // Short branches that land inside the covered bytes go to the copy of what they land on.
    {"jmp rel8 over a byte into the patch", "eb 01 cc 55 48 89 e5 c3", 3, 7, true},
    {"je rel8 over a ret into the patch", "74 01 c3 48 89 c8 c3", 3, 6, true},
    {"jne rel8 to the next displaced instruction", "31 c0 75 00 ff c0 c3", 3, 6, true},
    {"loop to a displaced instruction", "e2 01 90 48 89 c8 c3", 3, 6, true},
    // Code after a jmp or ret that the whole function, followed from its first byte, never
    // reaches: moved like any other.
    {"jmp rel8 over code, the function goes on", "eb 04 31 c0 ff c0 8d 04 11 c3", 3, 6, true, {10, 16, true}},
    {"ret, then the function goes on", "c3 55 48 89 e5 c3", 3, 5, true, {6, 0, true}},
    // Tiny functions: the patch covers the padding up to the next function.
    {"GCC: xor eax,eax; ret, the next function at +16", gcc_zero, 2, 5, false, {3, 16}},
    {"GCC: xor eax,eax; ret, no unwind table", gcc_zero, 2, 5, false},
    {"GCC: lea eax,[rcx+rdx]; ret", gcc_add, 2, 5, false, {4, 16}},
    {"GCC: lea eax,[rcx+rdx]; ret, no unwind table", gcc_add, 2, 5, false},
    {"GCC: lea eax,[rcx+rdx]; ret, nothing known after the end", gcc_add, 2, 5, false, {4, 0}},
    {"ret, then 15 bytes of nops to the boundary", "c3 66 0f 1f 84 00 00 00 00 00 66 0f 1f 44 00 00", 1, 5, false},
    {"ret, int3 and nops to the boundary", "c3 cc cc 90 66 90 0f 1f 00 0f 1f 80 00 00 00 00", 1, 5, false},
    {"jmp rel8 (a thunk), then nops to the boundary", "eb 10 66 66 2e 0f 1f 84 00 00 00 00 00 66 90 90", 1, 5, false},
    {"jmp rel8, then nops up to the next function", "eb 10 90 90 90 90 90 90", 1, 5, false, {2, 8}},
    {"ret, int3 padding, the next function after the patch", "c3 cc cc cc cc 55", 1, 5, false, {1, 5}},
    {"ret, nops the table counts as the function's, padding", "c3 90 90 66 0f 1f 44 00 00 cc cc cc cc cc cc cc", 3, 5, false, {3, 16, true}},
};

struct refusal_case {
    const char* prologue;
    const char* hex;
    const char* reason;
    function_extent extent = {};
};

const refusal_case refused[] = {
    {"ud2", "0f 0b 90 90 90 90", "unknown instruction at the target"},
    {"push rbp; syscall", "55 0f 05 90 90 90", "unknown instruction at the target"},
    {"a breakpoint", "cc 48 89 e5 c3 90", "a breakpoint lies in the bytes to patch"},
    {"push rbp; int3", "55 cc 90 90 90 90", "a breakpoint lies in the bytes to patch"},
    {"jmp rel8 into the next function", "eb 10 48 89 e5 c3", "the function ends before the patch would"},
    {"ret then code", "c3 55 48 89 e5 c3", "the function ends before the patch would"},
    {"ret then a multi-byte nop", "c3 0f 1f 40 00 55", "the function ends before the patch would"},
    {"ret then 66 90 (a hot-patch entry)", "c3 66 90 cc cc cc", "the function ends before the patch would"},
    {"ret then 90 90", "c3 90 90 55 48 89 e5", "the function ends before the patch would"},
    {"ret then int3 and a nop", "c3 cc cc 90 cc cc", "the function ends before the patch would"},
    {"call rax: returns inside the patch", "ff d0 48 83 c4 28", "a displaced call would return into the patched bytes"},
    {"push rbp; call [rcx]: returns inside", "55 ff 11 90 90 90", "a displaced call would return into the patched bytes"},
    {"sub rsp,0x28; call [rsp+8]", "48 83 ec 28 ff 54 24 08 c3", "a displaced call takes its destination from the stack"},
    {"push rbx; call rsp", "53 90 90 ff d4 c3", "a displaced call takes its destination from the stack"},
    {"je into the middle of the first instruction", "48 31 c0 74 fc 90", "a displaced branch leads back into the patched bytes"},
    {"jmp rel8 into the bytes another jmp skips", "eb 02 90 90 75 fc 90", "a displaced branch leads back into the patched bytes"},
    {"jne rel32 into the covered bytes", "31 c0 0f 85 fe ff ff ff 90", "a displaced branch leads back into the patched bytes"},
    {"loop into the middle of the covered bytes", "48 89 c8 e2 fc", "a displaced branch leads back into the patched bytes"},
    // Where the next function starts: never covered, whatever its bytes.
    {"the next function right after the ret", gcc_add, "the function ends before the patch would", {4, 4}},
    {"int3, then the next function inside the patch", "c3 cc cc 55 48 89 e5", "the function ends before the patch would", {1, 3}},
    {"the ret is not the function's last instruction", gcc_zero, "the function ends before the patch would", {2, 16}},
    {"nops up to the next function, then its code", "c3 90 90 90 55 48 89 e5 c3", "the function ends before the patch would", {1, 0}},
    {"jmp rel8 over code, the function's end unknown", "eb 04 31 c0 ff c0 8d 04 11 c3", "the function ends before the patch would"},
    {"ret, nops cut off before the boundary", "c3 66 90 90 90 90", "the function ends before the patch would"},
    {"ret, then a pause", "c3 f3 90 f3 90 cc cc cc cc cc cc cc cc cc cc cc", "the function ends before the patch would"},
    {"ret, then a nop with REX", "c3 48 90 cc cc cc cc cc cc cc cc cc cc cc cc cc", "the function ends before the patch would"},
    {"ret, then a nop with a segment other than cs", "c3 64 0f 1f 40 00 cc cc cc cc cc cc cc cc cc cc", "the function ends before the patch would"},
    {"the function goes on after the ret with int3", "c3 cc cc cc cc cc", "a breakpoint lies in the bytes to patch", {8, 0, true}},
    // Code after a jmp or ret that something may reach: a target inside its function, whose
    // code before the target is not followed here; a jump table; code not followed to its end.
    {"GCC: a loop function's last ret, the code after its nop", gcc_loop_tail, reached, {12, 0}},
    {"jmp rel8 over code, not at the function's start", "eb 04 31 c0 ff c0 8d 04 11 c3", reached, {10, 16}},
    {"jmp rel8 over code, the function jumps through a table", "eb 04 31 c0 ff c0 ff e0", reached, {8, 0, true}},
    {"jmp rel8 over code, the function not followed to its end", "eb 04 31 c0 ff c0 0f 0b", reached, {8, 0, true}},
    {"jmp rel8 over a byte, then a jump through a table", "eb 01 cc 48 89 c8 ff e0", reached},
    {"ret, then the function goes on, not at its start", "c3 55 48 89 e5 c3", reached, {6, 0}},
    // The unwind table's end: what lies after it is no code of the function.
    {"ret, nops to the table's end, then code", "c3 90 90 90 55 48 89 e5 c3", "the function ends before the patch would", {4, 0, true}},
    {"the table ends after an instruction that is no ret", "48 89 c8 90 90 90 90 90 90 90 90 90 90 90 90 90", "the function ends before the patch would", {3, 16}},
    {"a jcc to the next function's first byte", "74 01 c3 55 48 89 e5 c3", "the function ends before the patch would", {3, 3}},
    // Branches elsewhere in the function into the patched bytes.
    {"jne rel8 back into the patch", "55 48 89 e5 48 83 ec 20 85 c9 75 f5 c3", "a branch in the function leads into the patched bytes"},
    {"jne rel32 back into the patch", "55 48 89 e5 48 83 ec 20 85 c9 0f 85 f1 ff ff ff c3", "a branch in the function leads into the patched bytes"},
    {"jmp rel32 back into the patch", "31 c0 48 89 c1 ff c0 e9 f6 ff ff ff", "a branch in the function leads into the patched bytes"},
    {"jmp rel8 to the patch's last byte", "31 c0 48 89 c1 ff c0 eb fb", "a branch in the function leads into the patched bytes"},
    {"loop back into the patch", "31 c0 ff c0 90 e2 fb c3", "a branch in the function leads into the patched bytes"},
    {"a strlen-like loop", "48 89 c8 80 38 00 74 05 48 ff c0 eb f6 48 29 c8 c3", "a branch in the function leads into the patched bytes"},
    {"only reached through a forward jcc", "55 48 89 e5 48 83 ec 20 74 03 c3 cc cc 75 f2 c3", "a branch in the function leads into the patched bytes"},
    {"a call into the patch", "55 48 89 e5 48 83 ec 20 e8 f4 ff ff ff c3", "a branch in the function leads into the patched bytes"},
    {"into the straddling instruction's tail", "55 48 89 e5 48 83 ec 20 eb fc c3", "a branch in the function leads into the patched bytes"},
};

TEST(PrologueRelocation, PlansTypicalPrologues) {
    for (const plan_case& c : accepted) {
        const auto code = bytes_of(c.hex);
        prologue_plan plan;
        const char* reason = nullptr;
        ASSERT_TRUE(plan_prologue(code.data(), code.size(), source, plan, reason, c.extent))
            << c.prologue << ": " << reason;
        EXPECT_EQ(plan.count, c.count) << c.prologue;
        EXPECT_EQ(plan.covered, c.covered) << c.prologue;
        EXPECT_EQ(plan.falls_through, c.falls_through) << c.prologue;
        // Bytes are left out of the copy only after a jmp or ret, up to where a branch lands.
        bool gap = false;
        for (std::size_t i = 1; i < plan.count; ++i)
            gap |= plan.instructions[i].offset !=
                   plan.instructions[i - 1].offset + plan.instructions[i - 1].decoded.length;
        EXPECT_EQ(plan.skips, gap) << c.prologue;
    }
    const auto skipping = bytes_of("eb 01 cc 55 48 89 e5 c3");
    prologue_plan plan;
    const char* reason = nullptr;
    ASSERT_TRUE(plan_prologue(skipping.data(), skipping.size(), source, plan, reason));
    EXPECT_TRUE(plan.skips);
}

TEST(PrologueRelocation, RefusesWhatCannotBeMovedSafely) {
    for (const refusal_case& c : refused) {
        const auto code = bytes_of(c.hex);
        prologue_plan plan;
        const char* reason = nullptr;
        EXPECT_FALSE(plan_prologue(code.data(), code.size(), source, plan, reason, c.extent)) << c.prologue;
        EXPECT_STREQ(reason, c.reason) << c.prologue;
    }
    prologue_plan plan;
    const char* reason = nullptr;
    const auto short_code = bytes_of("55 48 89");
    EXPECT_FALSE(plan_prologue(short_code.data(), short_code.size(), source, plan, reason));
    EXPECT_STREQ(reason, "the code at the target is not readable");
    EXPECT_FALSE(plan_prologue(nullptr, 32, source, plan, reason));
}

// Reads one relocated instruction (or rewritten branch sequence) at out[at] placed at address
// base + at, and reports where it transfers control (branches) or which absolute address its
// RIP-relative operand names. Returns its length.
std::size_t effective(const std::uint8_t* out, std::size_t at, std::uint64_t base, std::uint64_t& address) {
    const std::uint8_t* p = out + at;
    std::int32_t rel = 0;
    std::uint64_t absolute = 0;
    // A rel32 counts from the end of its instruction, hence the + 5 here and the + 6 for the
    // two-byte jcc opcode below.
    if (p[0] == 0xE9 || p[0] == 0xE8) {
        std::memcpy(&rel, p + 1, 4);
        address = base + at + 5 + static_cast<std::int64_t>(rel);
        return 5;
    }
    if (p[0] == 0x0F && (p[1] & 0xF0) == 0x80) {
        std::memcpy(&rel, p + 2, 4);
        address = base + at + 6 + static_cast<std::int64_t>(rel);
        return 6;
    }
    // jmp [rip+0] with the 8-byte destination right behind it: 6 + 8 = 14 bytes. The four zero
    // bytes tell it from an ordinary jmp [rip+x], such as the import thunk's "ff 25 00 20 00 00",
    // which has to reach the decoder below.
    if (p[0] == 0xFF && p[1] == 0x25 && p[2] == 0 && p[3] == 0 && p[4] == 0 && p[5] == 0) {
        std::memcpy(&absolute, p + 6, 8);
        address = absolute;
        return 14;
    }
    // The far form of a jcc: a short jcc over 14 bytes, then the absolute jump it skips. The
    // destination starts at 2 + 6 = 8, and the whole takes 16 bytes.
    if ((p[0] & 0xF0) == 0x70 && p[1] == 14 && p[2] == 0xFF && p[3] == 0x25) {
        std::memcpy(&absolute, p + 8, 8);
        address = absolute;
        return 16;
    }
    x64_instruction ins;
    // A length of 0 means the bytes did not decode; check_copy stops on it, since its walk could
    // not advance.
    if (!decode_x64(p, 64, ins)) return 0;
    // Offset 0 stands for "no RIP-relative operand", and the address is then reported as 0.
    // Otherwise the displacement counts from the end of the whole instruction, not from the end of
    // the displacement field.
    if (ins.rip_disp_offset != 0) {
        std::memcpy(&rel, p + ins.rip_disp_offset, 4);
        address = base + at + ins.length + static_cast<std::int64_t>(rel);
    } else {
        address = 0;
    }
    return ins.length;
}

// A displaced call moved to out[at] (placed at base + at): the push of the call's own return
// address, then a jump where the call went. Returns the bytes it takes.
std::size_t check_moved_call(const std::vector<std::uint8_t>& code, const displaced_instruction& d,
                             const std::uint8_t* out, std::size_t at, std::uint64_t base) {
    std::uint32_t low = 0, high = 0;
    // push imm32 stores 8 bytes but sign-extends its 32-bit value, so the mov that follows has to
    // write the upper half. Together they take 5 + 8 = 13 bytes.
    EXPECT_EQ(out[at], 0x68) << "push imm32";
    std::memcpy(&low, out + at + 1, 4);
    EXPECT_EQ(0, std::memcmp(out + at + 5, "\xC7\x44\x24\x04", 4)) << "mov dword [rsp+4], imm32";
    std::memcpy(&high, out + at + 9, 4);
    // The return address lies in the original code, not in the stub. For "push rbx; call rel32"
    // the call is at offset 1 and 5 long, so it is 0x140001006: low 0x40001006, high 1.
    EXPECT_EQ((std::uint64_t{high} << 32) | low, source + d.offset + d.decoded.length);
    at += 13;
    std::uint64_t moved = 0;
    const std::size_t n = effective(out, at, base, moved);
    if (d.decoded.branch == branch_kind::call_rel32) {
        EXPECT_EQ(moved, source + d.offset + d.decoded.length + d.decoded.displacement);
        return 13 + n;
    }
    // An indirect call becomes the jmp with the same operand (ModRM reg 2 -> 4).
    EXPECT_EQ(n, d.decoded.length);
    std::vector<std::uint8_t> jump(code.begin() + d.offset, code.begin() + d.offset + d.decoded.length);
    // 0xC7 keeps the mod and rm fields and clears reg, which then becomes 4: "ff d0" (call rax)
    // turns into "ff e0" (jmp rax), and "ff 15" into "ff 25".
    jump[d.decoded.modrm_offset] = static_cast<std::uint8_t>((jump[d.decoded.modrm_offset] & 0xC7) | (4 << 3));
    // A RIP-relative displacement has to change with the move, so the bytes are compared only up
    // to it and the address it names is compared separately.
    const std::size_t compared = d.decoded.rip_disp_offset != 0 ? d.decoded.rip_disp_offset : n;
    EXPECT_EQ(0, std::memcmp(out + at, jump.data(), compared));
    if (d.decoded.rip_disp_offset != 0) {
        std::uint64_t original = 0;
        effective(code.data(), d.offset, source, original);
        EXPECT_EQ(moved, original);
    }
    return 13 + n;
}

// A displaced loop or jrcxz: its own short form to a jump to the destination, jumped over on
// the path that does not branch.
std::size_t check_moved_loop(const std::vector<std::uint8_t>& code, const displaced_instruction& d,
                             const std::uint8_t* out, std::size_t at, std::uint64_t base, std::uint64_t lands) {
    const std::size_t opcode = d.decoded.length - 1u;
    EXPECT_EQ(0, std::memcmp(out + at, code.data() + d.offset, opcode));
    EXPECT_EQ(out[at + opcode], 2);
    EXPECT_EQ(out[at + opcode + 1], 0xEB);
    std::uint64_t moved = 0;
    const std::size_t n = effective(out, at + opcode + 3, base, moved);
    EXPECT_EQ(out[at + opcode + 2], n) << "the short jump skips exactly the long one";
    EXPECT_EQ(moved, lands);
    return opcode + 3 + n;
}

// The copy does what the original does: plain instructions byte for byte, RIP-relative
// operands naming the same address, branches reaching the same place, calls returning to the
// game, then a jump back to the first byte after the covered ones.
void check_copy(const plan_case& c, std::uint64_t destination, std::size_t patch_length = patch_size) {
    SCOPED_TRACE(c.prologue);
    const auto code = bytes_of(c.hex);
    prologue_plan plan;
    const char* reason = nullptr;
    ASSERT_TRUE(plan_prologue(code.data(), code.size(), source, plan, reason, c.extent, patch_length)) << reason;
    std::uint8_t out[224];
    std::memset(out, 0xCC, sizeof out);
    std::size_t written = 0;
    std::uint8_t offsets[max_displaced] = {};
    ASSERT_TRUE(relocate_prologue(plan, code.data(), source, destination, out, sizeof out, written,
                                  offsets, reason))
        << reason;
    std::size_t at = 0;
    for (std::size_t i = 0; i < plan.count; ++i) {
        const displaced_instruction& d = plan.instructions[i];
        ASSERT_EQ(offsets[i], at);
        if (d.decoded.is_call) {
            at += check_moved_call(code, d, out, at, destination);
            continue;
        }
        // A branch into the covered bytes goes to the copy of the instruction it lands on.
        const std::uint64_t lands = d.lands_on == lands_outside
                                        ? source + d.offset + d.decoded.length + d.decoded.displacement
                                        : destination + offsets[d.lands_on];
        if (d.lands_on != lands_outside) {
            EXPECT_LT(d.lands_on, plan.count);
            EXPECT_EQ(source + plan.instructions[d.lands_on].offset,
                      source + d.offset + d.decoded.length + d.decoded.displacement);
        }
        if (d.decoded.branch == branch_kind::loop_rel8) {
            at += check_moved_loop(code, d, out, at, destination, lands);
            continue;
        }
        std::uint64_t moved = 0;
        const std::size_t n = effective(out, at, destination, moved);
        ASSERT_NE(n, 0u);
        if (d.absolute_jump) {
            std::uint64_t original = 0;
            std::memcpy(&original, code.data() + d.offset + 6, 8);
            EXPECT_EQ(moved, original) << "instruction " << i;
        } else if (d.decoded.branch != branch_kind::none) {
            EXPECT_EQ(moved, lands) << "instruction " << i;
            // Short branches take their rel32 forms (or the absolute ones far away).
            EXPECT_TRUE(n == 5 || n == 6 || n == 14 || n == 16) << "instruction " << i << ": " << n << " bytes";
        } else if (d.decoded.rip_disp_offset != 0) {
            std::uint64_t original = 0;
            effective(code.data(), d.offset, source, original);
            EXPECT_EQ(moved, original) << "instruction " << i;
            EXPECT_EQ(0, std::memcmp(out + at, code.data() + d.offset, d.decoded.rip_disp_offset));
        } else {
            ASSERT_EQ(n, d.decoded.length);
            EXPECT_EQ(0, std::memcmp(out + at, code.data() + d.offset, n));
        }
        at += n;
    }
    if (plan.falls_through) {
        std::uint64_t back = 0;
        const std::size_t n = effective(out, at, destination, back);
        EXPECT_EQ(back, source + plan.covered);
        at += n;
    }
    EXPECT_EQ(written, at);
    EXPECT_EQ(out[written], 0xCC) << "wrote past its length";
}

TEST(PrologueRelocation, CopyNearTheTargetKeepsMeaning) {
    for (const plan_case& c : accepted) check_copy(c, near_copy);
}

TEST(PrologueRelocation, CopyFarAwayUsesAbsoluteBranches) {
    for (const plan_case& c : accepted) {
        const auto code = bytes_of(c.hex);
        prologue_plan plan;
        const char* reason = nullptr;
        ASSERT_TRUE(plan_prologue(code.data(), code.size(), source, plan, reason, c.extent));
        bool has_rip_operand = false;
        for (std::size_t i = 0; i < plan.count; ++i)
            has_rip_operand |= plan.instructions[i].decoded.rip_disp_offset != 0;
        if (has_rip_operand) {
            std::uint8_t out[224];
            std::size_t written = 0;
            EXPECT_FALSE(relocate_prologue(plan, code.data(), source, far_copy, out, sizeof out,
                                           written, nullptr, reason))
                << c.prologue;
            EXPECT_STREQ(reason, "a RIP-relative operand would be out of reach of the stub");
        } else {
            check_copy(c, far_copy);
        }
    }
}

TEST(PrologueRelocation, RefusesACopyThatDoesNotFit) {
    const auto code = bytes_of("85 c9 74 10 48 89 e5 c3");
    prologue_plan plan;
    const char* reason = nullptr;
    ASSERT_TRUE(plan_prologue(code.data(), code.size(), source, plan, reason));
    std::uint8_t out[64];
    std::size_t written = 0;
    // Space runs out at different points: capacities 2 to 17 hold the test but not the 16-byte
    // branch, and 18 and 19 hold both but not the 3-byte mov.
    for (std::size_t capacity = 0; capacity < 20; ++capacity) {
        // Far away, the copy needs 2 + 16 + 3 + 14 bytes.
        EXPECT_FALSE(relocate_prologue(plan, code.data(), source, far_copy, out, capacity, written,
                                       nullptr, reason));
        EXPECT_STREQ(reason, "the relocated instructions do not fit in the stub");
    }
    // 35 is the exact sum, so a copy that fills the buffer to its last byte is accepted. The null
    // offsets argument shows that the caller may leave it out.
    EXPECT_TRUE(relocate_prologue(plan, code.data(), source, far_copy, out, 35, written, nullptr, reason));
    EXPECT_EQ(written, 35u);
}

TEST(PrologueRelocation, PlacementWindowKeepsTargetAndOperandInReach) {
    // The margin keeps the window's ends a little inside the 2 GB a rel32 can span, as an
    // instruction may sit some way into the stub and not at its first byte.
    constexpr std::uint64_t reach = (std::uint64_t{1} << 31) - placement_margin;
    // mov rax,[rip+0x7ff00000]: the operand lies almost 2 GB above the target.
    const auto code = bytes_of("48 8b 05 00 00 f0 7f c3");
    prologue_plan plan;
    const char* reason = nullptr;
    ASSERT_TRUE(plan_prologue(code.data(), code.size(), source, plan, reason));
    const address_window window = placement_window(plan, code.data(), source);
    const std::uint64_t operand = source + 7 + 0x7ff00000;
    // The stub has to reach both the target and the operand, so the higher of the two sets the low
    // end and the lower one sets the high end. Here the operand is the higher, at source +
    // 0x7ff00007.
    EXPECT_EQ(window.low, operand - reach);
    EXPECT_EQ(window.high, source + reach);
    // Any copy inside the window keeps the operand in reach; just outside, it does not.
    std::uint8_t out[64];
    std::size_t written = 0;
    EXPECT_TRUE(relocate_prologue(plan, code.data(), source, window.low, out, sizeof out, written, nullptr, reason));
    EXPECT_TRUE(relocate_prologue(plan, code.data(), source, window.high, out, sizeof out, written, nullptr, reason));
    // The mov would need a displacement of 2^31 + 64 - 7, which is more than the largest rel32,
    // 2^31 - 1.
    EXPECT_FALSE(relocate_prologue(plan, code.data(), source, operand - (std::uint64_t{1} << 31) - 64,
                                   out, sizeof out, written, nullptr, reason));

    // Without RIP-relative operands the window is centred on the target; near address 0 it
    // is cut at 0 instead of wrapping.
    const auto plain = bytes_of("55 48 89 e5 c3");
    ASSERT_TRUE(plan_prologue(plain.data(), plain.size(), 0x10000, plan, reason));
    const address_window low_window = placement_window(plan, plain.data(), 0x10000);
    // 0x10000 is less than the reach, so the subtraction would go below zero and wrap to a huge
    // address, leaving a window whose low end lies above its high end.
    EXPECT_EQ(low_window.low, 0u);
    EXPECT_EQ(low_window.high, 0x10000 + reach);
}

TEST(PrologueRelocation, EmitJumpChoosesTheShortFormWhenInReach) {
    std::uint8_t out[16];
    // The largest forward rel32, counted from the end of the 5-byte jump; one byte further, below,
    // takes the 14-byte form.
    EXPECT_EQ(emit_jump(out, sizeof out, 0x1000, 0x1000 + 5 + 0x7fffffffull), 5u);
    EXPECT_EQ(out[0], 0xE9);
    EXPECT_EQ(emit_jump(out, sizeof out, 0x1000, 0x1000 + 5 + 0x80000000ull), 14u);
    EXPECT_EQ(out[0], 0xFF);
    // The result is 0 when the form needed does not fit: 4 bytes are one short of the near jump,
    // and 13 are one short of the absolute one.
    EXPECT_EQ(emit_jump(out, 4, 0x1000, 0x2000), 0u);
    EXPECT_EQ(emit_jump(out, 13, 0x1000, 0x1000ull << 36), 0u);
}

// What a 14-byte patch (the absolute jump, where no stub can be had within 2 GB) displaces.
const plan_case accepted_for_absolute[] = {
    {"pushes, then sub rsp cut by the patch", "50 51 52 53 55 56 57 41 54 41 55 48 83 ec 28 c3", 10, 15, true},
    {"test; je rel8; lea; jmp rel32", "48 85 c9 74 0a 48 8d 04 11 e9 00 01 00 00 cc 31 c0 c3", 4, 14, false},
    {"sub rsp; nops; call rel32 as the last", "48 83 ec 28 90 90 90 90 90 e8 00 01 00 00 48 83 c4 28 c3", 7, 14, false},
    {"lea; ret; int3 padding", "48 8d 04 11 c3 cc cc cc cc cc cc cc cc cc 55", 2, 14, false},
    {"another hook's absolute jump", "ff 25 00 00 00 00 00 00 10 00 00 7f 00 00 55", 1, 14, false},
    {"mov rax,[rip+x]; add; add; nop", "48 8b 05 00 10 00 00 48 01 c8 48 01 d0 90 c3", 4, 14, true},
    // As with the 5-byte patch: a branch to the target itself goes through the patch, one to a
    // displaced instruction's first byte to its copy.
    {"je back to the target's first byte", "48 89 c8 90 90 90 90 90 90 74 f5 90 90 90 c3", 11, 14, true},
    {"jne rel8 to a displaced nop", "48 89 c8 90 90 90 90 90 90 75 f8 90 90 90 c3", 11, 14, true},
    // A jmp rel32 at the target, which may be another hook's patch: only breakpoints after it,
    // or padding where the unwind table ends the function with it (a thunk).
    {"jmp rel32, then int3 padding", "e9 00 10 00 00 cc cc cc cc cc cc cc cc cc 55", 1, 14, false},
    {"jmp rel32 (a thunk), nops up to the next function", "e9 00 10 00 00 66 66 2e 0f 1f 84 00 00 00 00 00", 1, 14, false, {5, 16}},
};

const refusal_case refused_for_absolute[] = {
    {"lea; ret; a nop within 14 bytes", "48 8d 04 11 c3 90 90 90 90 90 90 90 90 90 c3", "the function ends before the patch would"},
    {"a call inside the 14 bytes", "48 89 c8 e8 00 00 00 00 90 90 90 90 90 90 c3", "a displaced call would return into the patched bytes"},
    {"je back into the 14 bytes", "48 89 c8 90 90 90 90 90 90 74 f6 90 90 90 c3", "a displaced branch leads back into the patched bytes"},
    {"a breakpoint at byte 10", "48 89 c8 48 89 c8 48 89 c8 90 cc 90 90 90 c3", "a breakpoint lies in the bytes to patch"},
    {"cut short", "48 89 c8 48 89 c8 48 89 c8 90", "the code at the target is not readable"},
    // After a jmp rel32 at the target (another hook's patch, perhaps) that hook's stub may come
    // back to any byte: not code the function's own branches are shown not to reach, nor nops.
    {"jmp rel32, the function goes on", "e9 09 00 00 00 48 89 c8 48 89 c8 90 90 90 c3", reached, {15, 0, true}},
    {"jmp rel32, nops to the boundary, its end unknown", "e9 00 10 00 00 66 66 2e 0f 1f 84 00 00 00 00 00 55",
     "the function ends before the patch would"},
};

TEST(PrologueRelocation, PlansAndMovesTheFourteenBytesOfAnAbsolutePatch) {
    for (const plan_case& c : accepted_for_absolute) {
        const auto code = bytes_of(c.hex);
        prologue_plan plan;
        const char* reason = nullptr;
        ASSERT_TRUE(plan_prologue(code.data(), code.size(), source, plan, reason, c.extent, absolute_patch_size))
            << c.prologue << ": " << reason;
        EXPECT_EQ(plan.count, c.count) << c.prologue;
        EXPECT_EQ(plan.covered, c.covered) << c.prologue;
        EXPECT_EQ(plan.falls_through, c.falls_through) << c.prologue;
        EXPECT_EQ(plan.patch_length, absolute_patch_size);
        EXPECT_EQ(plan.saved_length, absolute_patch_size);
        check_copy(c, near_copy, absolute_patch_size);
        bool has_rip_operand = false;
        for (std::size_t i = 0; i < plan.count; ++i) has_rip_operand |= plan.instructions[i].decoded.rip_disp_offset != 0;
        if (!has_rip_operand) check_copy(c, far_copy, absolute_patch_size);
    }
    for (const refusal_case& c : refused_for_absolute) {
        const auto code = bytes_of(c.hex);
        prologue_plan plan;
        const char* reason = nullptr;
        EXPECT_FALSE(plan_prologue(code.data(), code.size(), source, plan, reason, c.extent, absolute_patch_size))
            << c.prologue;
        EXPECT_STREQ(reason, c.reason) << c.prologue;
    }
}

// Another hook's absolute jump under a 5-byte patch: taken whole, so that a removal gives all
// 14 bytes back; a copy anywhere jumps where it led.
TEST(PrologueRelocation, AnAbsoluteJumpUnderTheFiveBytePatchIsTakenWhole) {
    const plan_case c{"another hook's absolute jump", "ff 25 00 00 00 00 00 00 10 00 00 7f 00 00 55", 1, 14, false};
    const auto code = bytes_of(c.hex);
    prologue_plan plan;
    const char* reason = nullptr;
    ASSERT_TRUE(plan_prologue(code.data(), code.size(), source, plan, reason)) << reason;
    EXPECT_EQ(plan.covered, 14u);
    EXPECT_EQ(plan.saved_length, 14u);
    EXPECT_TRUE(plan.instructions[0].absolute_jump);
    // No RIP-relative operand left: the copy may lie anywhere.
    const address_window anywhere = far_placement_window(plan, code.data(), source);
    EXPECT_EQ(anywhere.low, 0u);
    EXPECT_EQ(anywhere.high, UINT64_MAX);
    check_copy(c, near_copy);
    check_copy(c, far_copy);
    // jmp qword [rip+8] is an ordinary instruction: its operand binds the copy.
    const auto other = bytes_of("ff 25 08 00 00 00 cc cc");
    ASSERT_TRUE(plan_prologue(other.data(), other.size(), source, plan, reason)) << reason;
    EXPECT_FALSE(plan.instructions[0].absolute_jump);
    EXPECT_EQ(plan.saved_length, patch_size);
}

TEST(PrologueRelocation, FarWindowIsBoundOnlyByOperands) {
    constexpr std::uint64_t reach = (std::uint64_t{1} << 31) - placement_margin;
    const auto code = bytes_of("48 8b 05 00 00 f0 7f 48 01 c8 48 01 d0 90 c3");
    prologue_plan plan;
    const char* reason = nullptr;
    ASSERT_TRUE(plan_prologue(code.data(), code.size(), source, plan, reason, {}, absolute_patch_size)) << reason;
    const std::uint64_t operand = source + 7 + 0x7ff00000;
    const address_window window = far_placement_window(plan, code.data(), source);
    EXPECT_EQ(window.low, operand - reach);
    EXPECT_EQ(window.high, operand + reach);
}

} // namespace
