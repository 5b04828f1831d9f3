// A module that placed hooks and is unloaded without a shutdown: its entry point's detach
// branch removes them under the loader's lock while the host's threads run the hooked code.
// It must neither wait for those threads nor leave a patch into its unloaded stubs' callbacks.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "tests/hooks/code_page.hpp"
#include "tests/hooks/test_threads.hpp"

namespace {

using function2 = std::uint64_t (*)(std::uint64_t, std::uint64_t);
using hook_fn = int (*)(void*, std::atomic<std::uint64_t>*);
using runs_fn = long (*)();

struct detach_case {
    const char* name;
    std::size_t offset;
};

class DetachBranch : public ::testing::TestWithParam<detach_case> {};

TEST_P(DetachBranch, UnloadRemovesTheHookWhileTheGameRuns) {
    static hooks_test::code_page page;
    // push rbp; mov rbp,rsp; lea rax,[rcx+rdx]; pop rbp; ret -- or the 5-byte first instruction
    const std::vector<std::uint8_t> code =
        GetParam().offset % 2 == 0
            ? std::vector<std::uint8_t>{0x55, 0x48, 0x89, 0xE5, 0x48, 0x8D, 0x04, 0x11, 0x5D, 0xC3}
            : std::vector<std::uint8_t>{0x48, 0x89, 0x5C, 0x24, 0x08, 0x48, 0x8D, 0x04, 0x11, 0xC3};
    std::uint8_t* target = page.put(GetParam().offset, code);
    function2 volatile function = reinterpret_cast<function2>(target);

    std::atomic<std::int64_t> wrong{0}, calls{0};
    hooks_test::stopping_threads game;
    game.start([&] {
        for (std::uint64_t i = 0; !game.stopping(); ++i) {
            if (function(i, 2) != i + 2) wrong.fetch_add(1);
            calls.fetch_add(1);
        }
    });

    HMODULE module = LoadLibraryW(L"hooks_detach_probe.dll");
    ASSERT_NE(module, nullptr);
    auto hook = reinterpret_cast<hook_fn>(reinterpret_cast<void*>(GetProcAddress(module, "detach_probe_hook")));
    auto runs = reinterpret_cast<runs_fn>(reinterpret_cast<void*>(GetProcAddress(module, "detach_probe_runs")));
    ASSERT_NE(hook, nullptr);
    ASSERT_NE(runs, nullptr);
    std::atomic<std::uint64_t> removed{~0ull};
    ASSERT_EQ(hook(target, &removed), 0);
    EXPECT_TRUE(hooks_test::wait_until([&] { return runs() >= 50; })) << "runs=" << runs();

    EXPECT_TRUE(FreeLibrary(module));
    EXPECT_EQ(removed.load(), 1u);
    EXPECT_EQ(std::memcmp(target, code.data(), code.size()), 0);
    const std::int64_t before = calls.load();
    EXPECT_TRUE(hooks_test::wait_until([&] { return calls.load() >= before + 1000; }))
        << "the game thread stopped running";
    game.stop_and_join();
    EXPECT_EQ(wrong.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Patches, DetachBranch,
                         ::testing::Values(detach_case{"BoundariesInside", 0x100}, detach_case{"Straddling", 0x205},
                                           detach_case{"OneWord", 0x303}),
                         [](const ::testing::TestParamInfo<detach_case>& info) { return std::string(info.param.name); });

} // namespace
