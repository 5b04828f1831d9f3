// The unwind data of the hook stubs' dispatch code: every code stands for the prologue
// instruction that ends at its offset, the slots add up to the saved context, and a region's
// tables fit after its blocks and point at each block's dispatch code.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "runtime/hooks/stubs/hook_layout.hpp"
#include "runtime/hooks/stubs/stub_code.hpp"
#include "runtime/hooks/stubs/stub_unwind.hpp"

namespace {

using namespace tw::hooks;

// The register a one-register push at code[end - 1] (with a REX.B prefix before it) saves, or
// -1 for pushfq, -2 for anything else.
int pushed_register(const std::uint8_t* code, std::size_t end) {
    const std::uint8_t op = code[end - 1];
    if (op == 0x9C) return -1;
    if (op < 0x50 || op > 0x57) return -2;
    const bool rex_b = end >= 2 && code[end - 2] == 0x41;
    return (op - 0x50) + (rex_b ? 8 : 0);
}

TEST(StubUnwind, EachCodeMatchesTheInstructionThatEndsAtItsOffset) {
    const std::uint8_t* code = stub_dispatch_code();
    std::size_t slots = 0;
    std::uint8_t previous_end = 0xFF;
    for (const auto& c : stub_unwind_codes) {
        ASSERT_LT(c.end_offset, previous_end) << "codes run from the last instruction to the first";
        previous_end = c.end_offset;
        if (c.operation == 3) {
            // mov rbx, rsp: the frame register holds the saved context.
            ASSERT_GE(c.end_offset, 3);
            const std::uint8_t mov_rbx_rsp[] = {0x48, 0x89, 0xE3};
            EXPECT_EQ(std::memcmp(code + c.end_offset - 3, mov_rbx_rsp, 3), 0);
            EXPECT_EQ(c.end_offset, stub_prologue_size);
            continue;
        }
        const int reg = pushed_register(code, c.end_offset);
        ASSERT_NE(reg, -2) << "no push ends at 0x" << std::hex << int(c.end_offset);
        if (c.operation == 0) {
            EXPECT_EQ(reg, c.info) << std::hex << int(c.end_offset);
            // Only callee-saved registers come back: rbx rbp rsi rdi r12-r15.
            EXPECT_TRUE(reg == 3 || reg == 5 || reg == 6 || reg == 7 || reg >= 12) << reg;
        } else {
            ASSERT_EQ(c.operation, 2);
            EXPECT_EQ(c.info, 0);
        }
        slots += 8;
    }
    // The first instruction pushes the location from memory (the context's rip): that slot has
    // no code, since it is the frame's return address. Every other push of the prologue has its
    // code, one slot each; the codes and the return address make up the saved context.
    ASSERT_EQ(code[0], 0xFF);
    ASSERT_EQ(code[1], 0x35);
    EXPECT_EQ(stub_unwind_codes[stub_unwind_code_count - 1].end_offset, 7) << "the first code is pushfq's, after it";
    EXPECT_EQ(slots + 8, dispatch_context_size);
    std::size_t pushes = 0;
    for (std::size_t i = 6; i < stub_prologue_size; ++i) pushes += code[i] == 0x9C || (code[i] >= 0x50 && code[i] <= 0x57);
    EXPECT_EQ(pushes + 1, dispatch_context_size / 8);
}

TEST(StubUnwind, TheTablesFitAfterTheBlocksAndPointAtEachDispatchCode) {
    constexpr std::size_t region_size = 64 * 1024;
    constexpr std::size_t blocks = region_size / stub_block_size;
    const stub_unwind_layout layout = stub_unwind_layout_for(region_size, blocks);
    ASSERT_NE(layout.bytes, 0u);
    EXPECT_GE(layout.table_offset, blocks * stub_block_size);
    EXPECT_EQ(layout.table_offset % 4, 0u);
    EXPECT_EQ(layout.info_offset % 4, 0u);
    EXPECT_LE(layout.table_offset + layout.bytes, region_size);
    std::vector<std::uint8_t> region(region_size, 0xAB);
    write_stub_unwind(region.data(), layout);
    for (std::size_t b = 0; b < blocks; ++b) {
        std::uint32_t entry[3];
        std::memcpy(entry, region.data() + layout.table_offset + b * 12, sizeof entry);
        EXPECT_EQ(entry[0], b * stub_block_size + stub_dispatch_offset);
        EXPECT_EQ(entry[1], entry[0] + stub_dispatch_code_size);
        EXPECT_EQ(entry[2], layout.info_offset);
    }
    const std::uint8_t* info = region.data() + layout.info_offset;
    EXPECT_EQ(info[0], 1);
    EXPECT_EQ(info[1], stub_prologue_size);
    EXPECT_EQ(info[2], stub_unwind_code_count);
    EXPECT_EQ(info[3], stub_frame_register);
    // The blocks are left alone.
    for (std::size_t i = 0; i < blocks * stub_block_size; ++i) ASSERT_EQ(region[i], 0xAB) << i;
    // Too many blocks for the region: no tables.
    EXPECT_EQ(stub_unwind_layout_for(region_size, blocks + 1).bytes, 0u);
    EXPECT_EQ(stub_unwind_layout_for(region_size, 0).bytes, 0u);
}

} // namespace
