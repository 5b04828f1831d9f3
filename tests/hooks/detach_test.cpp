// A module that placed hooks and is unloaded without a shutdown: its entry point's detach
// branch removes them under the loader's lock while the host's threads run the hooked code.
// It must neither wait for those threads nor leave a patch into its unloaded stubs' callbacks.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "runtime/hooks/stubs/hook_layout.hpp"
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

// A thread that jumped into the stub just before the unload and was held there until the
// module had gone: the dispatch code's count of threads in callbacks lives in the stub, not in
// the module, so the thread goes on through the function's relocated copy. Held by its
// context, set to the dispatch code's first instruction with the registers of a call of the
// function, it returns into a landing that reports the function's result.
std::atomic<bool> spinning{false};
std::atomic<std::uint64_t> landed_result{0};

DWORD WINAPI spin_until_moved(void*) {
    spinning = true;
    for (;;) YieldProcessor();
}

[[noreturn]] void landed_with(std::uint64_t result) {
    landed_result = result;
    ExitThread(0);
}

TEST(DetachBranchLateThread, AThreadHeldInTheStubUntilTheModuleIsGoneRunsOn) {
    static hooks_test::code_page page;
    // push rbp; mov rbp,rsp; lea rax,[rcx+rdx]; pop rbp; ret
    const std::vector<std::uint8_t> code = {0x55, 0x48, 0x89, 0xE5, 0x48, 0x8D, 0x04, 0x11, 0x5D, 0xC3};
    std::uint8_t* target = page.put(0x100, code);
    // mov rcx, rax; jmp [rip+0]; the address of landed_with
    std::vector<std::uint8_t> landing = {0x48, 0x89, 0xC1, 0xFF, 0x25, 0x00, 0x00, 0x00, 0x00};
    hooks_test::append(landing, reinterpret_cast<std::uint64_t>(&landed_with));
    std::uint8_t* land = page.put(0x200, landing);

    HMODULE module = LoadLibraryW(L"hooks_detach_probe.dll");
    ASSERT_NE(module, nullptr);
    auto hook = reinterpret_cast<hook_fn>(reinterpret_cast<void*>(GetProcAddress(module, "detach_probe_hook")));
    ASSERT_NE(hook, nullptr);
    std::atomic<std::uint64_t> removed{~0ull};
    ASSERT_EQ(hook(target, &removed), 0);
    ASSERT_EQ(target[0], 0xE9);
    std::int32_t to_stub = 0;
    std::memcpy(&to_stub, target + 1, 4);
    const std::uintptr_t stub = reinterpret_cast<std::uintptr_t>(target) + 5 + to_stub;

    HANDLE thread = CreateThread(nullptr, 0, spin_until_moved, nullptr, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    ASSERT_TRUE(hooks_test::wait_until([] { return spinning.load(); }));
    ASSERT_NE(SuspendThread(thread), static_cast<DWORD>(-1));
    CONTEXT context{};
    context.ContextFlags = CONTEXT_FULL;
    ASSERT_TRUE(GetThreadContext(thread, &context));
    // Just above the spinning frame, which never runs again: committed stack. 16-byte aligned,
    // so that the landing is entered as a function is.
    const std::uint64_t rsp = (context.Rsp + 16) & ~std::uint64_t{15};
    *reinterpret_cast<std::uint64_t*>(rsp) = reinterpret_cast<std::uint64_t>(land);
    context.Rsp = rsp;
    context.Rip = stub + tw::hooks::stub_dispatch_offset;
    context.Rcx = 40;
    context.Rdx = 2;
    ASSERT_TRUE(SetThreadContext(thread, &context));

    EXPECT_TRUE(FreeLibrary(module));
    EXPECT_EQ(removed.load(), 1u);
    EXPECT_EQ(GetModuleHandleW(L"hooks_detach_probe.dll"), nullptr) << "the module was not unloaded";
    EXPECT_EQ(std::memcmp(target, code.data(), code.size()), 0);

    ResumeThread(thread);
    EXPECT_EQ(WaitForSingleObject(thread, 30000), WAIT_OBJECT_0) << "the held thread did not come out";
    EXPECT_EQ(landed_result.load(), 42u);
    CloseHandle(thread);
}

} // namespace
