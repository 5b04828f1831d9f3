// Hooks where no memory within 2 GB of the target is free: a code page far from everything
// else, with every free range within reach of it reserved. The patch is then the 14-byte
// absolute jump, where the first 14 bytes are whole instructions that can move: hooked, the
// calls give the right results, hooks stack on it, and removal gives the bytes back. Where the
// first 14 bytes cannot move the target is refused as before.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/hooks/registry/hook_install.hpp"
#include "runtime/hooks/registry/hook_registry.hpp"
#include "runtime/hooks/registry/hook_removal.hpp"
#include "runtime/hooks/stubs/stub_memory.hpp"
#include "tests/hooks/code_page.hpp"
#include "tests/hooks/far_code.hpp"

namespace {

using namespace tw::hooks;
using hooks_test::append;
using hooks_test::rel32;
using fn = std::uint64_t (*)(std::uint64_t, std::uint64_t);

std::size_t registry_size() {
    tw::checked_lock lock(hook_lock);
    return hook_registry.size();
}

using hooks_test::far_code;

constexpr std::size_t helper_offset = 0x8000; // lea rax,[rcx+rdx]; ret
constexpr std::size_t tail_offset = 0x8100;   // add rax,1; ret
constexpr std::size_t data_offset = 0x9000;

struct far_case {
    const char* name;
    std::vector<std::uint8_t> (*code)(std::uint8_t* at, far_code& page);
    std::uint64_t (*expected)(std::uint64_t a, std::uint64_t b);
};

const far_case far_cases[] = {
    // mov rax,rcx; add rax,rdx; mov rcx,rax; mov rax,rcx; nop; nop; ret
    {"whole instructions",
     [](std::uint8_t*, far_code&) {
         return std::vector<std::uint8_t>{0x48, 0x89, 0xC8, 0x48, 0x01, 0xD0, 0x48, 0x89, 0xC1,
                                          0x48, 0x89, 0xC8, 0x90, 0x90, 0xC3};
     },
     [](std::uint64_t a, std::uint64_t b) { return a + b; }},
    // test rcx,rcx; jz +10 (to the xor below); lea rax,[rcx+rdx]; jmp rel32 tail; int3;
    // xor eax,eax; ret: the short jcc and the jmp out of the patch move as absolute forms.
    {"short jcc and a jmp rel32",
     [](std::uint8_t* at, far_code& page) {
         std::vector<std::uint8_t> code{0x48, 0x85, 0xC9, 0x74, 0x0A, 0x48, 0x8D, 0x04, 0x11, 0xE9};
         append(code, rel32(at, 14, page.at(tail_offset)));
         append(code, {0xCC, 0x31, 0xC0, 0xC3});
         return code;
     },
     [](std::uint64_t a, std::uint64_t b) { return a == 0 ? 0 : a + b + 1; }},
    // sub rsp,40; five nops; call rel32 helper; add rsp,40; ret: the call is the last moved
    // instruction and returns into the function after the patch.
    {"call rel32 as the last instruction",
     [](std::uint8_t* at, far_code& page) {
         std::vector<std::uint8_t> code{0x48, 0x83, 0xEC, 0x28, 0x90, 0x90, 0x90, 0x90, 0x90, 0xE8};
         append(code, rel32(at, 14, page.at(helper_offset)));
         append(code, {0x48, 0x83, 0xC4, 0x28, 0xC3});
         return code;
     },
     [](std::uint64_t a, std::uint64_t b) { return a + b; }},
};

class FarHooks : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(registry_size(), 0u);
        if (!page_.ready()) GTEST_SKIP() << "no free range of 7 GB to place a far page in";
        page_.put(helper_offset, {0x48, 0x8D, 0x04, 0x11, 0xC3});
        page_.put(tail_offset, {0x48, 0x83, 0xC0, 0x01, 0xC3});
    }
    void TearDown() override { EXPECT_EQ(registry_size(), 0u) << "a test left a hook in place"; }
    far_code page_;
};

void* original_a = nullptr;
void* original_b = nullptr;
std::uint64_t plus_1000(std::uint64_t a, std::uint64_t b) { return reinterpret_cast<fn>(original_a)(a, b) + 1000; }
std::uint64_t plus_20000(std::uint64_t a, std::uint64_t b) { return reinterpret_cast<fn>(original_b)(a, b) + 20000; }

void counting(tw::mod::hook_context*, std::uintptr_t user_data) {
    reinterpret_cast<std::atomic<int>*>(user_data)->fetch_add(1);
}

// Where the target's patch leads: the absolute jump's address; 0 when it is none.
std::uint64_t absolute_destination(const std::uint8_t* target) {
    static constexpr std::uint8_t opcode[] = {0xFF, 0x25, 0, 0, 0, 0};
    if (std::memcmp(target, opcode, sizeof opcode) != 0) return 0;
    std::uint64_t to = 0;
    std::memcpy(&to, target + 6, 8);
    return to;
}

bool out_of_rel32_reach(const void* from, std::uint64_t to) {
    const auto distance = static_cast<std::int64_t>(to - reinterpret_cast<std::uint64_t>(from));
    return distance > INT32_MAX || distance < INT32_MIN;
}

TEST_F(FarHooks, FunctionAndCallbackHooksRunThroughTheAbsolutePatch) {
    std::size_t offset = 0x100;
    for (const far_case& c : far_cases) {
        SCOPED_TRACE(c.name);
        std::uint8_t* target = page_.at(offset);
        page_.put(offset, c.code(target, page_));
        offset += 0x100;
        std::uint8_t own[16];
        std::memcpy(own, target, sizeof own);
        const auto call = reinterpret_cast<fn>(target);

        std::string text;
        ASSERT_EQ(install_function_hook(target, reinterpret_cast<void*>(&plus_1000), reinterpret_cast<void*>(&plus_1000),
                                        &original_a, nullptr, text), 0) << text;
        const std::uint64_t stub = absolute_destination(target);
        ASSERT_NE(stub, 0u) << "the patch is not the absolute jump";
        EXPECT_TRUE(out_of_rel32_reach(target, stub));
        EXPECT_EQ(std::memcmp(own + 14, target + 14, 2), 0) << "bytes past the patch changed";
        for (std::uint64_t a : {6, 0}) {
            EXPECT_EQ(call(a, 7), c.expected(a, 7) + 1000);
            EXPECT_EQ(reinterpret_cast<fn>(original_a)(a, 7), c.expected(a, 7));
        }
        std::atomic<int> calls{0};
        ASSERT_EQ(attach_callback(target, counting, reinterpret_cast<std::uintptr_t>(&calls), text), 0) << text;
        EXPECT_EQ(call(6, 7), c.expected(6, 7) + 1000);
        EXPECT_EQ(calls.load(), 1);
        ASSERT_EQ(remove_mod_callbacks(target, text), 0) << text;
        EXPECT_EQ(std::memcmp(own, target, sizeof own), 0);
        EXPECT_EQ(call(6, 7), c.expected(6, 7));
        EXPECT_EQ(calls.load(), 1);

        // A callback hook alone.
        ASSERT_EQ(attach_callback(target, counting, reinterpret_cast<std::uintptr_t>(&calls), text), 0) << text;
        EXPECT_NE(absolute_destination(target), 0u);
        EXPECT_EQ(call(0, 7), c.expected(0, 7));
        EXPECT_EQ(calls.load(), 2);
        ASSERT_EQ(remove_callback(target, code_address(counting), reinterpret_cast<std::uintptr_t>(&calls), text), 0)
            << text;
        EXPECT_EQ(std::memcmp(own, target, sizeof own), 0);
    }
}

// A second function hook goes on top of the absolute patch (absolute as well, with no memory
// near; a 5-byte jump once memory is free again), and either comes off first. A row a far page
// of its own: a stub region placed near one stays there.
struct stacking_row {
    bool memory_near;
    bool lower_off_first;
};

class FarHookStack : public FarHooks, public ::testing::WithParamInterface<stacking_row> {};

TEST_P(FarHookStack, HooksOnTopOfTheAbsolutePatchComeOffInEitherOrder) {
    const auto [memory_near, first_off_first] = GetParam();
    const far_case& c = far_cases[1];
    std::uint8_t* target = page_.at(0x100);
    page_.put(0x100, c.code(target, page_));
    std::uint8_t own[16];
    std::memcpy(own, target, sizeof own);
    const auto call = reinterpret_cast<fn>(target);
    auto* a = reinterpret_cast<void*>(&plus_1000);
    auto* b = reinterpret_cast<void*>(&plus_20000);
    std::string text;
    ASSERT_EQ(install_function_hook(target, a, a, &original_a, nullptr, text), 0) << text;
    ASSERT_NE(absolute_destination(target), 0u);
    std::uint8_t lower_patch[14];
    std::memcpy(lower_patch, target, sizeof lower_patch);
    if (memory_near) page_.unblock();
    ASSERT_EQ(install_function_hook(target, b, b, &original_b, nullptr, text), 0) << text;
    if (memory_near) {
        EXPECT_EQ(target[0], 0xE9);
        EXPECT_EQ(std::memcmp(lower_patch + 5, target + 5, 9), 0);
    } else {
        EXPECT_NE(absolute_destination(target), 0u);
        EXPECT_NE(std::memcmp(lower_patch, target, 14), 0);
    }
    EXPECT_EQ(call(6, 7), c.expected(6, 7) + 21000);
    EXPECT_EQ(call(0, 7), 21000u);
    EXPECT_EQ(reinterpret_cast<fn>(original_b)(6, 7), c.expected(6, 7) + 1000);
    ASSERT_EQ(remove_function_hook(target, first_off_first ? a : b, text), 0) << text;
    EXPECT_EQ(call(6, 7), c.expected(6, 7) + (first_off_first ? 20000 : 1000));
    if (!first_off_first) {
        EXPECT_EQ(std::memcmp(lower_patch, target, 14), 0) << "the lower patch did not come back whole";
    }
    ASSERT_EQ(remove_function_hook(target, first_off_first ? b : a, text), 0) << text;
    EXPECT_EQ(std::memcmp(own, target, sizeof own), 0);
    EXPECT_EQ(call(6, 7), c.expected(6, 7));
}

INSTANTIATE_TEST_SUITE_P(Rows, FarHookStack,
                         ::testing::Values(stacking_row{false, true}, stacking_row{false, false},
                                           stacking_row{true, true}, stacking_row{true, false}),
                         [](const auto& info) {
                             return std::string(info.param.memory_near ? "FiveBytesOnTop" : "AbsoluteOnTop") +
                                    (info.param.lower_off_first ? "_LowerOffFirst" : "_UpperOffFirst");
                         });

// Refused as before where the first 14 bytes cannot move; the bytes stay.
TEST_F(FarHooks, FirstBytesThatCannotMoveAreRefused) {
    struct refusal {
        const char* name;
        std::vector<std::uint8_t> code;
        std::int32_t result;
        const char* text;
    };
    std::vector<std::uint8_t> rip_load{0x48, 0x8B, 0x05}; // mov rax,[rip+data]; add rax,rcx; ...
    append(rip_load, rel32(page_.at(0x300), 7, page_.at(data_offset)));
    append(rip_load, {0x48, 0x01, 0xC8, 0x48, 0x01, 0xD0, 0x90, 0x90, 0xC3});
    const refusal refusals[] = {
        // lea rax,[rcx+rdx]; ret; then a nop, which may be the next function's first byte.
        {"the function ends before 14 bytes", {0x48, 0x8D, 0x04, 0x11, 0xC3, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0xC3},
         5, "no memory for a hook stub near the target"},
        // mov rax,rcx; call rel32 in the middle of the 14 bytes.
        {"a call inside the 14 bytes", {0x48, 0x89, 0xC8, 0xE8, 0x00, 0x00, 0x00, 0x00, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0xC3},
         5, "no memory for a hook stub near the target"},
        {"a RIP-relative operand", rip_load, 3, "a RIP-relative operand would be out of reach of the stub"},
    };
    std::size_t offset = 0x100;
    for (const refusal& r : refusals) {
        SCOPED_TRACE(r.name);
        std::uint8_t* target = page_.put(offset, r.code);
        offset += 0x100;
        std::uint8_t own[16];
        std::memcpy(own, target, sizeof own);
        void* original = reinterpret_cast<void*>(0x5EE5);
        std::string text;
        EXPECT_EQ(install_function_hook(target, reinterpret_cast<void*>(&plus_1000), reinterpret_cast<void*>(&plus_1000),
                                        &original, nullptr, text), r.result);
        EXPECT_EQ(text, r.text);
        EXPECT_EQ(original, reinterpret_cast<void*>(0x5EE5));
        EXPECT_EQ(std::memcmp(own, target, sizeof own), 0);
        EXPECT_EQ(registry_size(), 0u);
    }
}

// A far stub's block is handed out again once its absolute patch is gone: the reclaim reads the
// 14 bytes at the target, so hundreds of place/remove cycles keep to the blocks of one region.
TEST_F(FarHooks, BlocksOfRemovedFarHooksAreHandedOutAgain) {
    const far_case& c = far_cases[0];
    std::uint8_t* target = page_.put(0x100, c.code(page_.at(0x100), page_));
    std::uint8_t own[16];
    std::memcpy(own, target, sizeof own);
    std::atomic<int> calls{0};
    std::size_t regions = 0;
    for (int cycle = 0; cycle < 300; ++cycle) {
        std::string text;
        ASSERT_EQ(attach_callback(target, counting, reinterpret_cast<std::uintptr_t>(&calls), text), 0)
            << text << ", cycle " << cycle;
        ASSERT_NE(absolute_destination(target), 0u);
        ASSERT_EQ(reinterpret_cast<fn>(target)(6, 7), 13u);
        ASSERT_EQ(remove_mod_callbacks(target, text), 0) << text;
        ASSERT_EQ(std::memcmp(own, target, sizeof own), 0);
        if (cycle == 0) regions = count_stub_memory().regions;
    }
    EXPECT_EQ(calls.load(), 300);
    // 36 blocks a region: without reuse, 300 cycles would have taken at least 8 more regions.
    EXPECT_LE(count_stub_memory().regions, regions + 1);
}

} // namespace
