// Hooks placed and removed a thousand times while two threads run the hooked function in a
// tight loop: no crash, no wrong result, the game's bytes back after every removal, and no
// callback once a removal has returned and the callbacks in flight have drained. The same for
// function hooks whose replacement calls the original: a thread still on its way through an
// earlier round's stub must find working code there while later rounds place new stubs.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>

#include "runtime/hooks/registry/hook_install.hpp"
#include "runtime/hooks/registry/hook_removal.hpp"
#include "tests/hooks/code_page.hpp"
#include "tests/hooks/test_threads.hpp"

namespace {

using namespace tw::hooks;
using hooks_test::wait_until;

using function2 = std::uint64_t (*)(std::uint64_t, std::uint64_t);

struct stress_case {
    const char* name;
    std::size_t offset;
    std::vector<std::uint8_t> code; // every one returns its arguments' sum
    std::uint64_t mask = ~0ull;     // of the sum: 32-bit code gives its low half
};

// jmp rel8 to lea rax,[rcx+rdx]; ret 0x7B bytes on, the padding up to the 16-byte boundary
// after the jmp (the code is placed 5 bytes past one).
std::vector<std::uint8_t> thunk_code() {
    std::vector<std::uint8_t> code = {0xEB, 0x79, 0x66, 0x0F, 0x1F, 0x84, 0x00, 0x00, 0x00, 0x00, 0x00};
    code.resize(0x7B, 0xCC);
    code.insert(code.end(), {0x48, 0x8D, 0x04, 0x11, 0xC3});
    return code;
}

const std::vector<std::uint8_t> save_rbx_add = {0x48, 0x89, 0x5C, 0x24, 0x08, 0x48, 0x89, 0xCB, 0x48,
                                                0x8D, 0x04, 0x13, 0x48, 0x8B, 0x5C, 0x24, 0x08, 0xC3};

const stress_case cases[] = {
    {"5-byte first instruction in one word: compare-and-swap both ways", 0x103, save_rbx_add},
    {"5-byte first instruction straddling a word: threads stopped", 0x206, save_rbx_add},
    {"push rbp; mov rbp,rsp: boundaries inside the patch, threads moved", 0x300,
     {0x55, 0x48, 0x89, 0xE5, 0x48, 0x8D, 0x04, 0x11, 0x5D, 0xC3}},
    {"lea; ret straddling, a boundary inside", 0x405, {0x48, 0x8D, 0x04, 0x11, 0xC3}},
    {"a 4-byte function and its padding: threads moved from the ret", 0x500,
     {0x8D, 0x04, 0x11, 0xC3, 0x66, 0x66, 0x2E, 0x0F, 0x1F, 0x84, 0x00, 0x00, 0x00, 0x00, 0x00, 0x90}, 0xFFFFFFFF},
    {"jmp rel8 over a byte into the patch: threads moved to the copy's lea", 0x600,
     {0xEB, 0x01, 0xCC, 0x48, 0x8D, 0x04, 0x11, 0xC3}},
    {"jmp rel8 thunk and its padding, straddling a word", 0x705, thunk_code()},
};

void counting(tw::mod::hook_context*, std::uintptr_t user_data) {
    reinterpret_cast<std::atomic<std::int64_t>*>(user_data)->fetch_add(1);
}

// The case's function in a page of its own, and two game threads that call it in a tight
// loop from the start of the test, counting their calls and the wrong results.
class HookStress : public ::testing::TestWithParam<stress_case> {
protected:
    void SetUp() override {
        static hooks_test::code_page page;
        target = page.put(GetParam().offset, GetParam().code);
        std::memcpy(original, target, sizeof original);
        function = reinterpret_cast<function2>(target);
        for (int t = 0; t < 2; ++t) {
            game.start([this, t] {
                for (std::uint64_t i = 0; !game.stopping(); ++i) {
                    if ((function(i, t + 1) & GetParam().mask) != ((i + t + 1) & GetParam().mask)) wrong.fetch_add(1);
                    calls[t].fetch_add(1, std::memory_order_relaxed);
                }
            });
        }
    }
    bool bytes_restored() const { return std::memcmp(target, original, sizeof original) == 0; }
    // Both game threads went on calling the function.
    bool game_goes_on() {
        const std::int64_t seen[2] = {calls[0].load(), calls[1].load()};
        return wait_until([&] { return calls[0].load() > seen[0] + 2 && calls[1].load() > seen[1] + 2; });
    }

    std::uint8_t* target = nullptr;
    std::uint8_t original[16] = {};
    function2 volatile function = nullptr;
    std::atomic<std::int64_t> wrong{0};
    std::atomic<std::int64_t> calls[2] = {0, 0};
    std::atomic<std::int64_t> runs{0}; // of the callback
    hooks_test::stopping_threads game; // last: stopped and joined first
};

TEST_P(HookStress, InstallAndRemoveAThousandTimesUnderLoad) {
    const auto user_data = reinterpret_cast<std::uintptr_t>(&runs);
    std::string text;
    int late_runs = 0, bytes_not_restored = 0;
    for (int round = 0; round < 1000; ++round) {
        const std::int64_t before = runs.load();
        ASSERT_EQ(install_hook(target, counting, user_data, text), 0) << text << " in round " << round;
        ASSERT_TRUE(wait_until([&] { return runs.load() > before; })) << "no callback ran, round " << round;

        const std::int32_t removed = (round % 2 == 0) ? remove_callback(target, code_address(counting), user_data, text)
                                                      : remove_hook(target, text);
        ASSERT_EQ(removed, 0) << text;
        if (!bytes_restored()) ++bytes_not_restored;

        // A pass that read the callback before the removal may still finish it; once none is
        // in flight, no pass may start it again.
        ASSERT_TRUE(wait_until([] { return callbacks_idle(); })) << "round " << round;
        const std::int64_t settled = runs.load();
        ASSERT_TRUE(game_goes_on()) << "the game threads stopped, round " << round;
        if (runs.load() != settled) ++late_runs;
    }
    game.stop_and_join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(bytes_not_restored, 0);
    EXPECT_EQ(late_runs, 0);
    EXPECT_GE(runs.load(), 1000);
}

// Written by the runtime before each round's hook goes live; read by the replacement, on a
// thread that may still come from an earlier round's stub.
void* replaced_original = nullptr;
std::atomic<std::int64_t> replacement_runs{0};
std::uint64_t adding_through_original(std::uint64_t a, std::uint64_t b) {
    replacement_runs.fetch_add(1, std::memory_order_relaxed);
    return reinterpret_cast<function2>(std::atomic_ref<void*>(replaced_original).load(std::memory_order_acquire))(a, b);
}

TEST_P(HookStress, FunctionHookPlacedAndRemovedAThousandTimesUnderLoad) {
    auto* replacement = reinterpret_cast<void*>(&adding_through_original);
    std::string text;
    int bytes_not_restored = 0;
    for (int round = 0; round < 1000; ++round) {
        const std::int64_t before = replacement_runs.load();
        ASSERT_EQ(install_function_hook(target, replacement, replacement, &replaced_original, nullptr, text), 0)
            << text << " in round " << round;
        ASSERT_TRUE(wait_until([&] { return replacement_runs.load() > before; })) << "no replacement ran, round " << round;
        ASSERT_EQ(remove_function_hook(target, replacement, text), 0) << text;
        if (!bytes_restored()) ++bytes_not_restored;
        ASSERT_TRUE(game_goes_on()) << "the game threads stopped, round " << round;
    }
    game.stop_and_join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(bytes_not_restored, 0);
}

std::string case_name(const ::testing::TestParamInfo<stress_case>& info) {
    static const char* const names[] = {"OneWord",           "Straddling",          "BoundariesInside", "ShortStraddling",
                                        "TinyFunctionPadding", "JmpRel8IntoThePatch", "JmpRel8Thunk"};
    return names[info.index];
}

INSTANTIATE_TEST_SUITE_P(Targets, HookStress, ::testing::ValuesIn(cases), case_name);

} // namespace
