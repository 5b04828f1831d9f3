// Place/remove cycles without end: a function hook, a callback hook and a call hook placed and
// removed at one location of this process's own copy of the hooks, up to 100,000 times (until a
// deadline on the clock), while a thread keeps calling the function. Every placement must
// succeed and stop the threads once at most, the stub memory must stay at one region with a
// handful of blocks, and the original the mod got from the first cycle must still run the
// function as it was. At the end the removal of every hook gives all blocks back.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "runtime/hooks/registry/hook_install.hpp"
#include "runtime/hooks/registry/hook_removal.hpp"
#include "runtime/hooks/stubs/stub_memory.hpp"
#include "runtime/threads/thread_freeze.hpp"
#include "tests/hooks/calling_thread.hpp"
#include "tests/hooks/code_page.hpp"
#include "tests/hooks/crash_fails_test.hpp"
#include "tests/hooks/test_threads.hpp"

namespace {

using namespace tw::hooks;
using sum_fn = std::uint64_t (*)(std::uint64_t, std::uint64_t);

constexpr long most_cycles = 100000;
constexpr long least_cycles = 200; // more than five regions' worth of blocks if each cycle kept one
// A cycle that kept its block would take a new region every 20 cycles or so: seconds of churn
// show it many times over, also on a busy machine.
constexpr ULONGLONG churn_ms = 8000;
constexpr ULONGLONG least_cycles_ms = 90000; // the most the churn may take to make least_cycles

enum class churn_kind { function_hook, callback, call_hook };

struct churn_case {
    std::string name;
    churn_kind kind;
    std::size_t offset; // 0x?03: the patch in one word (no freeze to write it); 0x?05: across two
};

// Set by each placement before its hook goes live.
void* original = nullptr;
std::uint64_t plus_nothing(std::uint64_t a, std::uint64_t b) {
    return reinterpret_cast<sum_fn>(std::atomic_ref<void*>(original).load(std::memory_order_acquire))(a, b);
}
void nothing(tw::mod::hook_context*, std::uintptr_t) {}

class HookChurn : public ::testing::TestWithParam<churn_case> {};

TEST_P(HookChurn, MemoryStaysBoundedAndAHeldOriginalStillWorks) {
    const churn_case& c = GetParam();
    const hooks_test::crash_fails_test crash_fails; // a thread that crashes fails the row
    static hooks_test::code_page page;
    std::uint8_t* sum = page.put(c.offset, hooks_test::sum_code(false));
    // For the call hook: push rax (aligns the stack); call sum; pop rcx; ret.
    std::vector<std::uint8_t> caller_code{0x50, 0xE8};
    std::uint8_t* caller = page.at(c.offset + 0x800);
    hooks_test::append(caller_code, hooks_test::rel32(caller, 6, sum));
    hooks_test::append(caller_code, {0x59, 0xC3});
    page.put(c.offset + 0x800, caller_code);
    std::uint8_t* site = caller + 1;
    void* const target = c.kind == churn_kind::call_hook ? static_cast<void*>(site) : static_cast<void*>(sum);
    hooks_test::calling_thread game(c.kind == churn_kind::call_hook ? caller : sum);

    std::string text;
    const auto place = [&](void** held) {
        switch (c.kind) {
        case churn_kind::function_hook:
            return install_function_hook(target, reinterpret_cast<void*>(&plus_nothing),
                                         reinterpret_cast<void*>(&plus_nothing), held, nullptr, text);
        case churn_kind::callback:
            return install_hook(target, nothing, 0, text);
        case churn_kind::call_hook:
            return install_call_hook(target, reinterpret_cast<void*>(&plus_nothing), held, text);
        }
        return -1;
    };
    const auto remove = [&] {
        return c.kind == churn_kind::callback ? remove_hook(target, text)
                                               : remove_function_hook(target, reinterpret_cast<void*>(&plus_nothing), text);
    };

    ASSERT_EQ(place(&original), 0) << text;
    void* const first_original = std::atomic_ref<void*>(original).load();
    ASSERT_EQ(remove(), 0) << text;
    const stub_memory_counts before = count_stub_memory();

    long cycles = 0, refused = 0, most_freezes = 0;
    std::size_t most_regions = before.regions, most_kept = before.kept;
    std::string first_refusal;
    // At least least_cycles, however slowly a busy machine stops the threads for each one.
    const ULONGLONG deadline = GetTickCount64() + churn_ms;
    const ULONGLONG last_chance = GetTickCount64() + least_cycles_ms;
    for (; cycles < most_cycles; ++cycles) {
        const ULONGLONG time = GetTickCount64();
        if (time >= last_chance || (time >= deadline && cycles >= least_cycles)) break;
        const std::uint64_t freezes = thread_freezes_begun();
        const std::int32_t result = place(&original);
        most_freezes = std::max<long>(most_freezes, static_cast<long>(thread_freezes_begun() - freezes));
        if (result != 0) {
            if (refused++ == 0) first_refusal = "cycle " + std::to_string(cycles) + ": " + std::to_string(result) + " " + text;
            continue;
        }
        ASSERT_EQ(remove(), 0) << text;
        const stub_memory_counts now = count_stub_memory();
        most_regions = std::max(most_regions, now.regions);
        most_kept = std::max(most_kept, now.kept);
    }
    EXPECT_GE(cycles, least_cycles);
    EXPECT_EQ(refused, 0) << first_refusal;
    EXPECT_LE(most_freezes, 1) << "a placement stopped the threads more than once";
    EXPECT_LE(most_regions, 1u) << "regions grew with the cycles";
    // Retired blocks wait for a look until no free or never used one is at hand: a region's
    // worth at most. Kept ones serve their target again: three at most wait for a look.
    EXPECT_LE(most_kept, 3u) << "kept blocks grew with the cycles";

    // The original of the first cycle still runs the function as it was.
    if (first_original != nullptr) {
        const auto held = reinterpret_cast<sum_fn>(first_original);
        EXPECT_EQ(held(40, 2), 42u);
    }
    const long seen = game.calls();
    EXPECT_TRUE(hooks_test::wait_until([&] { return game.calls() > seen + 1000; }));
    game.stop();
    EXPECT_EQ(game.wrong(), 0);

    // With no hook left and no thread in a replacement, every block goes back.
    remove_all_hooks(100);
    const stub_memory_counts after = count_stub_memory();
    EXPECT_EQ(after.kept + after.retired + after.in_use, 0u)
        << "kept " << after.kept << ", retired " << after.retired << ", in use " << after.in_use;
    EXPECT_EQ(reinterpret_cast<sum_fn>(sum)(40, 2), 42u);
}

INSTANTIATE_TEST_SUITE_P(Kinds, HookChurn,
                         ::testing::Values(churn_case{"FunctionHook_OneWord", churn_kind::function_hook, 0x103},
                                           churn_case{"FunctionHook_Straddling", churn_kind::function_hook, 0x205},
                                           churn_case{"Callback_OneWord", churn_kind::callback, 0x103},
                                           churn_case{"Callback_Straddling", churn_kind::callback, 0x205},
                                           churn_case{"CallHook_OneWord", churn_kind::call_hook, 0x102},
                                           churn_case{"CallHook_Straddling", churn_kind::call_hook, 0x206}),
                         [](const ::testing::TestParamInfo<churn_case>& info) { return info.param.name; });

} // namespace
