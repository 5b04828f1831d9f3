// Whether a target is an instruction's first byte, decoded from its function's start.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "runtime/hooks/x64/instruction_boundary.hpp"

namespace {

using tw::hooks::boundary_answer;
using tw::hooks::instruction_boundary;

// The stand-in game's per-frame function: push rbp; mov rbp,rsp; sub rsp,0x20;
// mov [rbp+0x10],rcx; mov [rbp+0x18],rdx; lock inc qword [rip+d]; mov rax,[rip+d];
// add rsp,0x20; pop rbp; ret.
const std::vector<std::uint8_t> per_frame = {
    0x55, 0x48, 0x89, 0xE5, 0x48, 0x83, 0xEC, 0x20, 0x48, 0x89, 0x4D, 0x10, 0x48, 0x89, 0x55, 0x18,
    0xF0, 0x48, 0xFF, 0x05, 0x10, 0x20, 0x30, 0x00, 0x48, 0x8B, 0x05, 0x10, 0x20, 0x30, 0x00,
    0x48, 0x83, 0xC4, 0x20, 0x5D, 0xC3, 0xCC, 0xCC, 0xCC};

struct boundary_case {
    const char* name;
    std::size_t target;
    boundary_answer answer;
    std::size_t instruction_at;
};

const boundary_case cases[] = {
    {"push", 0x0, boundary_answer::start, 0x0},
    {"mov_rbp_rsp", 0x1, boundary_answer::start, 0x1},
    {"inside_mov_rbp_rsp", 0x2, boundary_answer::inside, 0x1},
    {"sub_rsp", 0x4, boundary_answer::start, 0x4},
    {"inside_sub_rsp", 0x5, boundary_answer::inside, 0x4},
    {"store_rdx", 0xC, boundary_answer::start, 0xC},
    {"lock_inc", 0x10, boundary_answer::start, 0x10},
    {"inside_lock_inc_opcode", 0x11, boundary_answer::inside, 0x10},
    {"inside_lock_inc_displacement", 0x13, boundary_answer::inside, 0x10},
    {"last_byte_of_lock_inc", 0x17, boundary_answer::inside, 0x10},
    {"mov_rax", 0x18, boundary_answer::start, 0x18},
    {"ret", 0x24, boundary_answer::start, 0x24},
    // Past the ret the bytes are padding, not code reached from the start: no answer.
    {"padding_after_ret", 0x26, boundary_answer::unknown, 0},
};

class InstructionBoundary : public ::testing::TestWithParam<boundary_case> {};

TEST_P(InstructionBoundary, FromTheFunctionsStart) {
    const boundary_case& c = GetParam();
    const auto check = instruction_boundary(per_frame.data(), per_frame.size(), c.target);
    EXPECT_EQ(check.answer, c.answer);
    if (c.answer != boundary_answer::unknown) {
        EXPECT_EQ(check.instruction_at, c.instruction_at);
    }
}

INSTANTIATE_TEST_SUITE_P(PerFrameFunction, InstructionBoundary, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<boundary_case>& info) { return std::string(info.param.name); });

TEST(InstructionBoundary, NoAnswerForCodeItCannotFollow) {
    // An opcode the decoder does not know before the target, a target past the bytes, no bytes.
    const std::uint8_t unknown_first[] = {0x0F, 0x0B, 0x90, 0x90, 0x90, 0x90};
    EXPECT_EQ(instruction_boundary(unknown_first, sizeof unknown_first, 3).answer, boundary_answer::unknown);
    EXPECT_EQ(instruction_boundary(per_frame.data(), 0x12, 0x12).answer, boundary_answer::unknown);
    EXPECT_EQ(instruction_boundary(nullptr, 16, 2).answer, boundary_answer::unknown);
    // The code cut off inside the instruction that holds the target: not decoded, no answer.
    EXPECT_EQ(instruction_boundary(per_frame.data(), 0x13, 0x12).answer, boundary_answer::unknown);
    EXPECT_EQ(instruction_boundary(per_frame.data(), 0x18, 0x12).answer, boundary_answer::inside);
    const std::uint8_t breakpoint_first[] = {0xCC, 0x90, 0x90};
    EXPECT_EQ(instruction_boundary(breakpoint_first, sizeof breakpoint_first, 1).answer, boundary_answer::unknown);
}

} // namespace
