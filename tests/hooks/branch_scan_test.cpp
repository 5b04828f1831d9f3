// The look through a function's body for branches into the bytes a patch displaces: how far
// it follows the code, and that no input makes it misbehave.
#include "runtime/hooks/x64/branch_scan.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace {

using namespace tw::hooks;

// push rbp; mov rbp,rsp; sub rsp,0x20 (covers 8 bytes), then nops up to jump_at, where a
// jmp rel32 leads back to offset 1, then int3.
std::vector<std::uint8_t> body_with_jump_back_at(std::size_t jump_at, std::size_t size) {
    std::vector<std::uint8_t> code(size, 0xCC);
    const std::uint8_t prologue[] = {0x55, 0x48, 0x89, 0xE5, 0x48, 0x83, 0xEC, 0x20};
    std::memcpy(code.data(), prologue, sizeof prologue);
    std::memset(code.data() + sizeof prologue, 0x90, jump_at - sizeof prologue);
    code[jump_at] = 0xE9;
    const auto rel = static_cast<std::int32_t>(1 - static_cast<std::int64_t>(jump_at + 5));
    std::memcpy(code.data() + jump_at + 1, &rel, 4);
    return code;
}

TEST(BranchScan, FollowsTheBodyUpToItsLimit) {
    struct limit_case {
        std::size_t jump_at;
        bool found;
    };
    const limit_case cases[] = {
        {8, true},
        {2000, true},
        {branch_scan_limit - 5, true}, // the jump's last byte is the window's last
        {branch_scan_limit - 4, false}, // cut off by the window: not decoded
        {branch_scan_limit + 100, false},
    };
    for (const limit_case& c : cases) {
        const auto code = body_with_jump_back_at(c.jump_at, branch_scan_limit + 200);
        const branch_scan scan = scan_for_branch_into_patch(code.data(), code.size(), 0, 8);
        EXPECT_EQ(scan.into_patch, c.found) << c.jump_at;
        if (c.found) {
            EXPECT_EQ(scan.branch_at, c.jump_at);
        }
        EXPECT_GT(scan.decoded, 3u);
    }
}

TEST(BranchScan, FollowsBranchTargetsBothWays) {
    // 0: 3 bytes covered; a jmp forward over int3 to a block that jumps back before itself,
    // to a block that branches into the patch: reached only through two jumps.
    //  0: 48 89 c8        mov rax,rcx
    //  3: 90 90           (covered: 5)
    //  5: eb 09           jmp 16
    //  7: cc x4
    // 11: 85 c0           test eax,eax
    // 13: 75 f2           jne 1          <- into the patch
    // 15: c3
    // 16: eb f9           jmp 11
    const std::vector<std::uint8_t> code = {0x48, 0x89, 0xC8, 0x90, 0x90, 0xEB, 0x09, 0xCC, 0xCC, 0xCC,
                                            0xCC, 0x85, 0xC0, 0x75, 0xF2, 0xC3, 0xEB, 0xF9};
    const branch_scan scan = scan_for_branch_into_patch(code.data(), code.size(), 0, 5);
    EXPECT_TRUE(scan.into_patch);
    EXPECT_EQ(scan.branch_at, 13u);
    // With the backward jump cut out (ret instead), the jne is never reached.
    auto cut = code;
    cut[16] = 0xC3;
    EXPECT_FALSE(scan_for_branch_into_patch(cut.data(), cut.size(), 0, 5).into_patch);
}

// The target in the middle of its function: the code from the function's start is followed
// too, and only branches into the bytes after the target count.
TEST(BranchScan, FromTheFunctionStartBeforeTheTarget) {
    //  0: 31 c0        xor eax,eax          <- the function's start
    //  2: eb 04        jmp 8                -> target + 4
    //  4: 48 89 c8     mov rax,rcx          <- the target, covered 6 bytes
    //  7: 90           nop
    //  8: ff c0        inc eax
    // 10: c3           ret
    std::vector<std::uint8_t> code = {0x31, 0xC0, 0xEB, 0x04, 0x48, 0x89, 0xC8, 0x90, 0xFF, 0xC0, 0xC3};
    branch_scan scan = scan_for_branch_into_patch(code.data(), code.size(), 4, 6);
    EXPECT_TRUE(scan.into_patch);
    EXPECT_EQ(scan.branch_at, 2u);
    // Seen from the target alone, the branch is not there.
    EXPECT_FALSE(scan_for_branch_into_patch(code.data() + 4, code.size() - 4, 0, 6).into_patch);
    // A jump to the target itself, before it, or just past the patch is no branch into it.
    for (std::uint8_t displacement : {0x00, 0xFC, 0xFE, 0x06}) {
        code[3] = displacement; // to 4, 0, 2 and 10
        EXPECT_FALSE(scan_for_branch_into_patch(code.data(), code.size(), 4, 6).into_patch) << int(displacement);
    }
    // A start further back than the lead allows is not followed.
    EXPECT_FALSE(scan_for_branch_into_patch(code.data(), code.size(), branch_scan_lead + 1, 6).into_patch);
}

// Whether every path was followed to its end: a jump through a register or memory (a jump
// table's), an instruction it does not know, a branch out of the code given or the code's end
// leave destinations unseen.
TEST(BranchScan, SaysWhetherEveryPathWasFollowed) {
    struct complete_case {
        const char* name;
        std::vector<std::uint8_t> code;
        bool complete;
        bool indirect;
    };
    const complete_case cases[] = {
        {"ret", {0x31, 0xC0, 0xC3}, true, false},
        {"jcc over a ret to int3", {0x85, 0xC9, 0x74, 0x01, 0xC3, 0xCC}, true, false},
        {"a loop and a ret", {0x31, 0xC0, 0xFF, 0xC9, 0x75, 0xFC, 0xC3}, true, false},
        {"call rel32 out of the code", {0xE8, 0x00, 0x10, 0x00, 0x00, 0xC3}, true, false},
        {"jmp rax", {0x31, 0xC0, 0xFF, 0xE0}, false, true},
        {"jmp [rip+x]", {0xFF, 0x25, 0x00, 0x00, 0x00, 0x00}, false, true},
        {"jcc to a jmp r10", {0x85, 0xC9, 0x74, 0x01, 0xC3, 0x41, 0xFF, 0xE2}, false, true},
        {"call rax, then ret", {0xFF, 0xD0, 0xC3}, true, false},
        {"ud2", {0x31, 0xC0, 0x0F, 0x0B}, false, false},
        {"jmp rel32 out of the code", {0xE9, 0x00, 0x10, 0x00, 0x00}, false, false},
        {"the code ends before a ret", {0x31, 0xC0, 0x90}, false, false},
    };
    for (const complete_case& c : cases) {
        const branch_scan scan = scan_for_branch_into_patch(c.code.data(), c.code.size(), 0, 5);
        EXPECT_EQ(scan.complete, c.complete) << c.name;
        EXPECT_EQ(scan.indirect_jump, c.indirect) << c.name;
    }
}

TEST(BranchScan, BadInputEndsTheScan) {
    EXPECT_FALSE(scan_for_branch_into_patch(nullptr, 4096, 0, 5).into_patch);
    const std::uint8_t one = 0x75;
    EXPECT_FALSE(scan_for_branch_into_patch(&one, 0, 0, 5).into_patch);
    EXPECT_FALSE(scan_for_branch_into_patch(&one, 1, 0, 5).into_patch); // a jcc cut off
    // Random bytes of every length up to past the limit: the scan ends, reads only its window
    // (the sanitizer build checks the bounds), and each branch it reports lies in the window.
    std::mt19937 random(20261220);
    for (int round = 0; round < 300; ++round) {
        std::vector<std::uint8_t> code(1 + random() % (branch_scan_limit + 512));
        for (auto& byte : code) byte = static_cast<std::uint8_t>(random());
        const std::size_t lead = random() % 2 == 0 ? 0 : random() % (branch_scan_lead + 2);
        const branch_scan scan = scan_for_branch_into_patch(code.data(), code.size(), lead, 5 + random() % 10);
        if (scan.into_patch) {
            EXPECT_LT(scan.branch_at, std::min(code.size(), lead + branch_scan_limit));
        }
    }
}

} // namespace
