// What counts as padding after a function's last instruction: int3 and the nop forms that
// compilers and assemblers fill with, and nothing that runs as an instruction of its own.
#include "runtime/hooks/x64/code_padding.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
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

struct padding_case {
    const char* name;
    const char* hex;
    std::size_t length; // 0: not padding
};

const padding_case cases[] = {
    {"int3", "cc 90", 1},
    {"nop", "90 cc", 1},
    {"xchg ax,ax", "66 90", 2},
    {"data16 data16 nop", "66 66 90", 3},
    {"nop dword [rax]", "0f 1f 00", 3},
    {"nop dword [rax+0]", "0f 1f 40 00", 4},
    {"nop dword [rax+rax+0]", "0f 1f 44 00 00", 5},
    {"nop word [rax+rax+0]", "66 0f 1f 44 00 00", 6},
    {"nop dword [rax+0] disp32", "0f 1f 80 00 00 00 00", 7},
    {"nop dword [rax+rax+0] disp32", "0f 1f 84 00 00 00 00 00", 8},
    {"nop word [rax+rax+0] disp32", "66 0f 1f 84 00 00 00 00 00", 9},
    {"cs nop word", "66 2e 0f 1f 84 00 00 00 00 00", 10},
    {"data16 cs nop word (GNU as, 11 bytes)", "66 66 2e 0f 1f 84 00 00 00 00 00", 11},
    {"six data16 and cs nop word (15 bytes)", "66 66 66 66 66 66 2e 0f 1f 84 00 00 00 00 00", 15},
    {"longer than an instruction may be", "66 66 66 66 66 66 66 2e 0f 1f 84 00 00 00 00 00", 0},
    {"nop eax", "0f 1f c0", 3},
    {"pause", "f3 90", 0},
    {"xchg r8,rax", "49 90", 0},
    {"REX.W nop", "48 90", 0},
    {"nop with REX", "48 0f 1f 00", 0},
    {"cs nop", "2e 90", 0},
    {"fs nop dword", "64 0f 1f 40 00", 0},
    {"lock prefix", "f0 0f 1f 00", 0},
    {"hint nop /1", "0f 1f 48 00", 0},
    {"prefetch", "0f 18 00", 0},
    {"ud2", "0f 0b", 0},
    {"push rbp", "55", 0},
    {"zero bytes", "00 00", 0},
    {"cut off", "0f 1f 84 00 00", 0},
    {"prefixes only", "66 66 2e", 0},
};

TEST(CodePadding, PaddingInstructionsHaveTheirLength) {
    for (const padding_case& c : cases) {
        const auto code = bytes_of(c.hex);
        EXPECT_EQ(padding_instruction(code.data(), code.size()), c.length) << c.name;
    }
    EXPECT_EQ(padding_instruction(nullptr, 4), 0u);
    const std::uint8_t nop = 0x90;
    EXPECT_EQ(padding_instruction(&nop, 0), 0u);
}

TEST(CodePadding, PaddingBetweenEndsExactlyAtItsEnd) {
    // MinGW GCC's padding after xor eax,eax; ret, then the next function.
    const auto code = bytes_of("31 c0 c3 66 66 2e 0f 1f 84 00 00 00 00 00 66 90 8d 04 11 c3");
    EXPECT_TRUE(padding_between(code.data(), code.size(), 3, 16));
    EXPECT_TRUE(padding_between(code.data(), code.size(), 14, 16));
    EXPECT_TRUE(padding_between(code.data(), code.size(), 16, 16)) << "nothing between";
    EXPECT_FALSE(padding_between(code.data(), code.size(), 3, 15)) << "a nop cut by the end";
    EXPECT_FALSE(padding_between(code.data(), code.size(), 3, 17)) << "into the next function";
    EXPECT_FALSE(padding_between(code.data(), code.size(), 2, 16)) << "from the ret";
    EXPECT_FALSE(padding_between(code.data(), code.size(), 3, 40)) << "past the bytes given";
    EXPECT_FALSE(padding_between(code.data(), code.size(), 5, 3));
    EXPECT_FALSE(padding_between(nullptr, 16, 3, 16));
}

TEST(CodePadding, RandomBytesStayInBounds) {
    std::mt19937 random(20270104);
    for (int round = 0; round < 2000; ++round) {
        std::vector<std::uint8_t> code(1 + random() % 24);
        for (auto& byte : code) byte = static_cast<std::uint8_t>(random() % 3 == 0 ? 0x66 : random());
        const std::size_t length = padding_instruction(code.data(), code.size());
        EXPECT_LE(length, code.size());
        const std::size_t to = random() % (code.size() + 1);
        padding_between(code.data(), code.size(), 0, to);
    }
}

} // namespace
