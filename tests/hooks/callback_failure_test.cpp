// Hook callbacks that throw, and a mod's remove_hook beside the runtime's own callbacks, on real
// hooks in the test process: the hooked function goes on with its result, a throwing callback
// is dropped after its first failure while the others keep running.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/hooks/registry/hook_install.hpp"
#include "runtime/hooks/registry/hook_registry.hpp"
#include "runtime/hooks/registry/hook_removal.hpp"
#include "tests/hooks/code_page.hpp"

namespace {

using namespace tw::hooks;
using tw::mod::hook_context;
using function2 = std::uint64_t (*)(std::uint64_t, std::uint64_t);

// mov [rsp+8],rbx; lea rax,[rcx+rdx]; mov rbx,[rsp+8]; ret
const std::vector<std::uint8_t> add_function = {0x48, 0x89, 0x5C, 0x24, 0x08, 0x48, 0x8D, 0x04, 0x11,
                                                0x48, 0x8B, 0x5C, 0x24, 0x08, 0xC3};

hooks_test::code_page& page() {
    static hooks_test::code_page shared;
    return shared;
}

std::atomic<int> before_runs{0}, thrower_runs{0}, after_runs{0};

void count_before(hook_context*, std::uintptr_t) { ++before_runs; }
void count_after(hook_context*, std::uintptr_t) { ++after_runs; }

[[gnu::noinline]] void throw_from_deeper(int depth) {
    if (depth == 0) throw std::runtime_error("deep failure");
    throw_from_deeper(depth - 1);
    std::atomic_signal_fence(std::memory_order_seq_cst); // no tail call
}

struct throw_case {
    const char* name;
    std::size_t offset; // of the hooked function in the page
    tw::mod::hook_function thrower;
    std::uint64_t first_result; // of function(2, 3)
};

const throw_case throw_cases[] = {
    {"std_exception", 0x100,
     [](hook_context*, std::uintptr_t) { ++thrower_runs; throw std::logic_error("callback failed"); }, 5},
    {"int", 0x200, [](hook_context*, std::uintptr_t) { ++thrower_runs; throw 42; }, 5},
    {"from_deeper_frames", 0x300, [](hook_context*, std::uintptr_t) { ++thrower_runs; throw_from_deeper(5); }, 5},
    // A register changed before the throw still reaches the game: the context stays the stub's.
    {"after_changing_rdx", 0x400,
     [](hook_context* context, std::uintptr_t) { ++thrower_runs; context->rdx = 100; throw 1.5; }, 102},
};

class ThrowingHookCallback : public ::testing::TestWithParam<throw_case> {};

TEST_P(ThrowingHookCallback, IsDroppedAndTheCallAndTheOtherCallbacksGoOn) {
    const throw_case& c = GetParam();
    std::uint8_t* target = page().put(c.offset, add_function);
    const auto function = reinterpret_cast<function2>(target);
    before_runs = thrower_runs = after_runs = 0;
    std::string text;
    ASSERT_EQ(install_hook(target, count_before, 0, text), 0) << text;
    ASSERT_EQ(add_callback(target, c.thrower, 0, text), 0) << text;
    ASSERT_EQ(add_callback(target, count_after, 0, text), 0) << text;

    EXPECT_EQ(function(2, 3), c.first_result);
    EXPECT_EQ(thrower_runs.load(), 1);
    EXPECT_EQ(before_runs.load(), 1);
    EXPECT_EQ(after_runs.load(), 1); // the rest of the pass ran
    EXPECT_TRUE(callbacks_idle());

    for (std::uint64_t i = 0; i < 5; ++i) EXPECT_EQ(function(i, 7), i + 7);
    EXPECT_EQ(thrower_runs.load(), 1); // never again
    EXPECT_EQ(before_runs.load(), 6);
    EXPECT_EQ(after_runs.load(), 6);

    // It is gone from its hook: removing it is refused, the others still are there.
    EXPECT_EQ(remove_callback(target, code_address(c.thrower), 0, text), 2);
    EXPECT_EQ(text, "this callback is not here");
    ASSERT_EQ(remove_callback(target, code_address(count_before), 0, text), 0) << text;
    ASSERT_EQ(remove_callback(target, code_address(count_after), 0, text), 0) << text;
    EXPECT_EQ(std::memcmp(target, add_function.data(), add_function.size()), 0);
}

INSTANTIATE_TEST_SUITE_P(Throws, ThrowingHookCallback, ::testing::ValuesIn(throw_cases),
                         [](const ::testing::TestParamInfo<throw_case>& info) { return std::string(info.param.name); });

std::atomic<int> runtime_runs{0}, mod_runs{0};
void runtime_callback(hook_context*, std::uintptr_t) { ++runtime_runs; }
void mod_callback(hook_context*, std::uintptr_t) { ++mod_runs; }

// A mod's remove_hook takes only the mod's callbacks; the hook and the runtime's callback stay
// until the runtime removes its own, which restores the bytes.
TEST(ModRemoveHook, KeepsTheRuntimesOwnCallbacks) {
    std::uint8_t* target = page().put(0x800, add_function);
    const auto function = reinterpret_cast<function2>(target);
    runtime_runs = mod_runs = 0;
    std::string text;
    ASSERT_EQ(tw::mod::add_hook_callback(target, mod_callback, 0, text), 0) << text;
    ASSERT_EQ(attach_callback(target, runtime_callback, 0, text, slot_owner_runtime), 0) << text;
    ASSERT_EQ(tw::mod::add_hook_callback(target, mod_callback, 1, text), 0) << text;
    EXPECT_EQ(function(1, 2), 3u);
    EXPECT_EQ(mod_runs.load(), 2);
    EXPECT_EQ(runtime_runs.load(), 1);

    EXPECT_EQ(tw::mod::remove_hook(target, text), 0) << text;
    EXPECT_EQ(function(1, 2), 3u);
    EXPECT_EQ(mod_runs.load(), 2);
    EXPECT_EQ(runtime_runs.load(), 2);
    EXPECT_NE(std::memcmp(target, add_function.data(), 5), 0) << "the hook went with the mod's callbacks";
    // A second call finds the hook and nothing of the mod's: still 0, still hooked.
    EXPECT_EQ(tw::mod::remove_hook(target, text), 0) << text;
    EXPECT_EQ(function(1, 2), 3u);
    EXPECT_EQ(runtime_runs.load(), 3);

    ASSERT_EQ(remove_callback(target, code_address(runtime_callback), 0, text), 0) << text;
    EXPECT_EQ(std::memcmp(target, add_function.data(), add_function.size()), 0);
    EXPECT_EQ(tw::mod::remove_hook(target, text), 2);
    EXPECT_EQ(text, "no hook at this location");
}

TEST(ModRemoveHook, WithoutRuntimeCallbacksRemovesTheHook) {
    std::uint8_t* target = page().put(0x900, add_function);
    mod_runs = 0;
    std::string text;
    ASSERT_EQ(tw::mod::add_hook_callback(target, mod_callback, 0, text), 0) << text;
    ASSERT_EQ(tw::mod::add_hook_callback(target, mod_callback, 1, text), 0) << text;
    EXPECT_EQ(tw::mod::remove_hook(target, text), 0) << text;
    EXPECT_EQ(std::memcmp(target, add_function.data(), add_function.size()), 0);
    EXPECT_EQ(reinterpret_cast<function2>(target)(4, 5), 9u);
    EXPECT_EQ(mod_runs.load(), 0);
    EXPECT_EQ(remove_mod_callbacks(nullptr, text), 2);
    EXPECT_EQ(text, "invalid target");
}

} // namespace
