#include "runtime/hooks/prologue_relocation.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace tw::hooks;

std::vector<std::uint8_t> bytes_of(const std::string& hex) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < hex.size();) {
        if (hex[i] == ' ') { ++i; continue; }
        out.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
        i += 2;
    }
    return out;
}

constexpr std::uint64_t source = 0x140001000;
constexpr std::uint64_t near_copy = source + 0x30010;      // a stub 192 KB away
constexpr std::uint64_t far_copy = source + 0x100000010ull; // 4 GB away: no rel32 reaches back

struct plan_case {
    const char* prologue;
    const char* hex;
    std::size_t count;
    std::size_t covered;
    bool falls_through;
};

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
    {"ret then a multi-byte nop", "c3 0f 1f 40 00 55", 1, 5, false},
    {"call rel32", "e8 00 01 00 00 48 83 c4 28", 1, 5, true},
    {"push rbx; call rel32", "53 e8 00 01 00 00 5b c3", 2, 6, true},
    {"test ecx,ecx; je rel8; mov rbp,rsp", "85 c9 74 10 48 89 e5 c3", 3, 7, true},
    {"xor eax,eax; jne rel32", "31 c0 0f 85 00 02 00 00 c3", 2, 8, true},
    {"jmp [rip+x] (an import thunk)", "ff 25 00 20 00 00 cc cc", 1, 6, false},
    {"five one-byte pushes", "50 51 52 53 55 56", 5, 5, true},
    {"endbr64; push rbp", "f3 0f 1e fa 55 48 89 e5", 2, 5, true},
};

struct refusal_case {
    const char* prologue;
    const char* hex;
    const char* reason;
};

const refusal_case refused[] = {
    {"ud2", "0f 0b 90 90 90 90", "unknown instruction at the target"},
    {"push rbp; syscall", "55 0f 05 90 90 90", "unknown instruction at the target"},
    {"a breakpoint", "cc 48 89 e5 c3 90", "a breakpoint lies in the bytes to patch"},
    {"push rbp; int3", "55 cc 90 90 90 90", "a breakpoint lies in the bytes to patch"},
    {"jmp rel8 into the next function", "eb 10 48 89 e5 c3", "the function ends before the patch would"},
    {"ret then code", "c3 55 48 89 e5 c3", "the function ends before the patch would"},
    {"call rax: returns inside the patch", "ff d0 48 83 c4 28", "a displaced call would return into the patched bytes"},
    {"push rbp; call [rcx]: returns inside", "55 ff 11 90 90 90", "a displaced call would return into the patched bytes"},
    {"je back to the target", "85 c9 74 fc 90 90 90", "a displaced branch leads back into the patched bytes"},
    {"jmp to itself", "eb fe 90 90 90 90", "a displaced branch leads back into the patched bytes"},
    {"jne rel32 into the covered bytes", "31 c0 0f 85 fe ff ff ff 90", "a displaced branch leads back into the patched bytes"},
    {"loop rel8", "e2 10 90 90 90 90", "unknown instruction at the target"},
};

TEST(PrologueRelocation, PlansTypicalPrologues) {
    for (const plan_case& c : accepted) {
        const auto code = bytes_of(c.hex);
        prologue_plan plan;
        const char* reason = nullptr;
        ASSERT_TRUE(plan_prologue(code.data(), code.size(), source, plan, reason))
            << c.prologue << ": " << reason;
        EXPECT_EQ(plan.count, c.count) << c.prologue;
        EXPECT_EQ(plan.covered, c.covered) << c.prologue;
        EXPECT_EQ(plan.falls_through, c.falls_through) << c.prologue;
    }
}

TEST(PrologueRelocation, RefusesWhatCannotBeMovedSafely) {
    for (const refusal_case& c : refused) {
        const auto code = bytes_of(c.hex);
        prologue_plan plan;
        const char* reason = nullptr;
        EXPECT_FALSE(plan_prologue(code.data(), code.size(), source, plan, reason)) << c.prologue;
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
    if (p[0] == 0xFF && p[1] == 0x25 && p[2] == 0 && p[3] == 0 && p[4] == 0 && p[5] == 0) {
        std::memcpy(&absolute, p + 6, 8);
        address = absolute;
        return 14;
    }
    if ((p[0] & 0xF0) == 0x70 && p[1] == 14 && p[2] == 0xFF && p[3] == 0x25) {
        std::memcpy(&absolute, p + 8, 8);
        address = absolute;
        return 16;
    }
    if (p[0] == 0xFF && p[1] == 0x15 && p[2] == 2 && p[6] == 0xEB && p[7] == 8) {
        std::memcpy(&absolute, p + 8, 8);
        address = absolute;
        return 16;
    }
    x64_instruction ins;
    if (!decode_x64(p, 64, ins)) return 0;
    if (ins.rip_disp_offset != 0) {
        std::memcpy(&rel, p + ins.rip_disp_offset, 4);
        address = base + at + ins.length + static_cast<std::int64_t>(rel);
    } else {
        address = 0;
    }
    return ins.length;
}

// The copy does what the original does: plain instructions byte for byte, RIP-relative
// operands naming the same address, branches reaching the same place, then a jump back to
// the first byte after the covered ones.
void check_copy(const plan_case& c, std::uint64_t destination) {
    const auto code = bytes_of(c.hex);
    prologue_plan plan;
    const char* reason = nullptr;
    ASSERT_TRUE(plan_prologue(code.data(), code.size(), source, plan, reason)) << c.prologue;
    std::uint8_t out[224];
    std::memset(out, 0xCC, sizeof out);
    std::size_t written = 0;
    std::uint8_t offsets[patch_size] = {};
    ASSERT_TRUE(relocate_prologue(plan, code.data(), source, destination, out, sizeof out, written,
                                  offsets, reason))
        << c.prologue << ": " << reason;
    std::size_t at = 0;
    for (std::size_t i = 0; i < plan.count; ++i) {
        const displaced_instruction& d = plan.instructions[i];
        ASSERT_EQ(offsets[i], at) << c.prologue;
        std::uint64_t moved = 0;
        const std::size_t n = effective(out, at, destination, moved);
        ASSERT_NE(n, 0u) << c.prologue;
        if (d.decoded.branch != branch_kind::none) {
            const std::uint64_t original = source + d.offset + d.decoded.length + d.decoded.displacement;
            EXPECT_EQ(moved, original) << c.prologue << " instruction " << i;
        } else if (d.decoded.rip_disp_offset != 0) {
            std::uint64_t original = 0;
            effective(code.data(), d.offset, source, original);
            EXPECT_EQ(moved, original) << c.prologue << " instruction " << i;
            EXPECT_EQ(0, std::memcmp(out + at, code.data() + d.offset, d.decoded.rip_disp_offset));
        } else {
            ASSERT_EQ(n, d.decoded.length);
            EXPECT_EQ(0, std::memcmp(out + at, code.data() + d.offset, n)) << c.prologue;
        }
        at += n;
    }
    if (plan.falls_through) {
        std::uint64_t back = 0;
        const std::size_t n = effective(out, at, destination, back);
        EXPECT_EQ(back, source + plan.covered) << c.prologue;
        at += n;
    }
    EXPECT_EQ(written, at) << c.prologue;
    EXPECT_EQ(out[written], 0xCC) << c.prologue << ": wrote past its length";
}

TEST(PrologueRelocation, CopyNearTheTargetKeepsMeaning) {
    for (const plan_case& c : accepted) check_copy(c, near_copy);
}

TEST(PrologueRelocation, CopyFarAwayUsesAbsoluteBranches) {
    for (const plan_case& c : accepted) {
        const auto code = bytes_of(c.hex);
        prologue_plan plan;
        const char* reason = nullptr;
        ASSERT_TRUE(plan_prologue(code.data(), code.size(), source, plan, reason));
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
    for (std::size_t capacity = 0; capacity < 20; ++capacity) {
        // Far away, the copy needs 2 + 16 + 3 + 14 bytes.
        EXPECT_FALSE(relocate_prologue(plan, code.data(), source, far_copy, out, capacity, written,
                                       nullptr, reason));
        EXPECT_STREQ(reason, "the relocated instructions do not fit in the stub");
    }
    EXPECT_TRUE(relocate_prologue(plan, code.data(), source, far_copy, out, 35, written, nullptr, reason));
    EXPECT_EQ(written, 35u);
}

TEST(PrologueRelocation, PlacementWindowKeepsTargetAndOperandInReach) {
    constexpr std::uint64_t reach = (std::uint64_t{1} << 31) - placement_margin;
    // mov rax,[rip+0x7ff00000]: the operand lies almost 2 GB above the target.
    const auto code = bytes_of("48 8b 05 00 00 f0 7f c3");
    prologue_plan plan;
    const char* reason = nullptr;
    ASSERT_TRUE(plan_prologue(code.data(), code.size(), source, plan, reason));
    const address_window window = placement_window(plan, code.data(), source);
    const std::uint64_t operand = source + 7 + 0x7ff00000;
    EXPECT_EQ(window.low, operand - reach);
    EXPECT_EQ(window.high, source + reach);
    // Any copy inside the window keeps the operand in reach; just outside, it does not.
    std::uint8_t out[64];
    std::size_t written = 0;
    EXPECT_TRUE(relocate_prologue(plan, code.data(), source, window.low, out, sizeof out, written, nullptr, reason));
    EXPECT_TRUE(relocate_prologue(plan, code.data(), source, window.high, out, sizeof out, written, nullptr, reason));
    EXPECT_FALSE(relocate_prologue(plan, code.data(), source, operand - (std::uint64_t{1} << 31) - 64,
                                   out, sizeof out, written, nullptr, reason));

    // Without RIP-relative operands the window is centred on the target; near address 0 it
    // is cut at 0 instead of wrapping.
    const auto plain = bytes_of("55 48 89 e5 c3");
    ASSERT_TRUE(plan_prologue(plain.data(), plain.size(), 0x10000, plan, reason));
    const address_window low_window = placement_window(plan, plain.data(), 0x10000);
    EXPECT_EQ(low_window.low, 0u);
    EXPECT_EQ(low_window.high, 0x10000 + reach);
}

TEST(PrologueRelocation, EmitJumpChoosesTheShortFormWhenInReach) {
    std::uint8_t out[16];
    EXPECT_EQ(emit_jump(out, sizeof out, 0x1000, 0x1000 + 5 + 0x7fffffffull), 5u);
    EXPECT_EQ(out[0], 0xE9);
    EXPECT_EQ(emit_jump(out, sizeof out, 0x1000, 0x1000 + 5 + 0x80000000ull), 14u);
    EXPECT_EQ(out[0], 0xFF);
    EXPECT_EQ(emit_jump(out, 4, 0x1000, 0x2000), 0u);
    EXPECT_EQ(emit_jump(out, 13, 0x1000, 0x1000ull << 36), 0u);
}

} // namespace
