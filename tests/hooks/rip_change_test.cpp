// A callback that changes rip, with and without rsp: what the stub honours, row by row, on a
// function called from this test (lea rax,[rcx+rdx]; add rax,r8; add rax,r9; ret, hooked at
// its first instruction). A row whose rsp the stub got wrong returns to the wrong place and
// ends the test process; one whose rip it ignored gives the function's own sum.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "runtime/hooks/registry/hook_install.hpp"
#include "runtime/hooks/registry/hook_removal.hpp"
#include "tests/hooks/code_page.hpp"

namespace {

using tw::mod::hook_context;
using function4 = std::uint64_t (*)(std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t);

hooks_test::code_page& page() {
    static hooks_test::code_page instance;
    return instance;
}

std::uint64_t elsewhere(std::uint64_t a, std::uint64_t b, std::uint64_t c, std::uint64_t d) {
    return 777 + a + b + c + d;
}

// The function's second instruction, where a callback may send the game on with rax set.
std::uintptr_t second_instruction = 0;

struct rip_case {
    const char* name;
    tw::mod::hook_function callback;
    std::uint64_t expected; // of function(1, 20, 300, 4000)
};

const rip_case cases[] = {
    {"ContinueElsewhere", [](hook_context* c, std::uintptr_t) { c->rip = reinterpret_cast<std::uintptr_t>(&elsewhere); },
     777 + 4321},
    {"ReturnAtOnce", [](hook_context* c, std::uintptr_t) { tw::mod::return_from_function(c, 555); }, 555},
    // rsp below the location's, or not 8-byte aligned: the location's rsp is kept.
    {"RspBelowIsIgnored",
     [](hook_context* c, std::uintptr_t) {
         c->rip = reinterpret_cast<std::uintptr_t>(&elsewhere);
         c->rsp -= 64;
     },
     777 + 4321},
    {"RspMisalignedIsIgnored",
     [](hook_context* c, std::uintptr_t) {
         c->rip = reinterpret_cast<std::uintptr_t>(&elsewhere);
         c->rsp += 4;
     },
     777 + 4321},
    // rip unchanged: a change of rsp alone is ignored, the function runs as usual.
    {"RspAloneIsIgnored", [](hook_context* c, std::uintptr_t) { c->rsp += 8; }, 4321},
    // Into the function's own code, past its first instruction, with rax set on the way: that
    // instruction lies inside the patched bytes, so the game continues at its copy in the stub.
    {"SkipTheFirstInstruction",
     [](hook_context* c, std::uintptr_t) {
         c->rax = 1000;
         c->rip = second_instruction;
     },
     1000 + 300 + 4000},
    // Into the middle of the first instruction (inside the patch): not honoured.
    {"IntoAnInstructionInsideThePatchIsIgnored",
     [](hook_context* c, std::uintptr_t) { c->rip = second_instruction - 2; }, 4321},
};

class RipChange : public ::testing::TestWithParam<rip_case> {};

TEST_P(RipChange, TheGameContinuesWhereTheCallbackSaysWithTheStackItExpects) {
    const rip_case& c = GetParam();
    std::uint8_t* target = page().put(0x100, {0x48, 0x8D, 0x04, 0x11, 0x4C, 0x01, 0xC0, 0x4C, 0x01, 0xC8, 0xC3});
    second_instruction = reinterpret_cast<std::uintptr_t>(target + 4);
    const auto function = reinterpret_cast<function4>(target);
    std::string text;
    ASSERT_EQ(tw::hooks::install_hook(target, c.callback, 0, text), 0) << text;
    for (int call = 0; call < 3; ++call) EXPECT_EQ(function(1, 20, 300, 4000), c.expected);
    ASSERT_EQ(tw::hooks::remove_hook(target, text), 0) << text;
    EXPECT_EQ(function(1, 20, 300, 4000), 4321u);
}

INSTANTIATE_TEST_SUITE_P(Rows, RipChange, ::testing::ValuesIn(cases), [](const auto& info) { return info.param.name; });

} // namespace
