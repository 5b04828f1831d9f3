// Two modules, each with its own copy of the hooks (the probe DLL under two file names), hook
// the same function of the host while a thread keeps calling it; they are taken away in either
// order, by remove_hook or by unloading (the detach branch). The one still placed keeps running
// its callback, the function keeps its result, and once both are gone its bytes are its own.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/hooks/registry/hook_install.hpp"
#include "runtime/hooks/registry/hook_removal.hpp"
#include "runtime/hooks/stubs/stub_memory.hpp"
#include "tests/hooks/calling_thread.hpp"
#include "tests/hooks/code_page.hpp"
#include "tests/hooks/far_code.hpp"
#include "tests/hooks/test_threads.hpp"

namespace {

using hook_fn = int (*)(void*, std::atomic<std::uint64_t>*);
using unhook_fn = int (*)(void*);
using runs_fn = long (*)();

struct copies_case {
    std::string name;
    std::size_t offset;
    bool first_placed_goes_first; // otherwise the last placed goes first (reverse order)
    bool by_unload;               // FreeLibrary without a removal first, else remove_hook
};

struct probe_module {
    HMODULE module = nullptr;
    hook_fn hook = nullptr;
    unhook_fn unhook = nullptr;
    runs_fn runs = nullptr;
    std::atomic<std::uint64_t> removed{~0ull};
};

template <class T>
T export_of(HMODULE module, const char* name) {
    return reinterpret_cast<T>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

bool load(probe_module& probe, const wchar_t* file) {
    probe.module = LoadLibraryW(file);
    if (probe.module == nullptr) return false;
    probe.hook = export_of<hook_fn>(probe.module, "detach_probe_hook");
    probe.unhook = export_of<unhook_fn>(probe.module, "detach_probe_unhook");
    probe.runs = export_of<runs_fn>(probe.module, "detach_probe_runs");
    return probe.hook != nullptr && probe.unhook != nullptr && probe.runs != nullptr;
}

class TwoCopies : public ::testing::TestWithParam<copies_case> {};

TEST_P(TwoCopies, EitherOrderKeepsTheOtherRunningAndEndsWithTheOwnBytes) {
    static hooks_test::code_page page;
    const copies_case& c = GetParam();
    const std::vector<std::uint8_t> code = hooks_test::sum_code(c.offset % 2 == 0);
    std::uint8_t* target = page.put(c.offset, code);

    // A second file of the probe is a second module with its own copy of the hooks; one file a
    // test process, since cases run side by side.
    const std::wstring second_file = L"hooks_detach_probe_second_" + std::to_wstring(GetCurrentProcessId()) + L".dll";
    ASSERT_TRUE(CopyFileW(L"hooks_detach_probe.dll", second_file.c_str(), FALSE));
    probe_module probes[2];
    ASSERT_TRUE(load(probes[0], L"hooks_detach_probe.dll"));
    ASSERT_TRUE(load(probes[1], second_file.c_str()));
    ASSERT_NE(probes[0].module, probes[1].module);

    hooks_test::calling_thread game(target);

    EXPECT_EQ(probes[0].hook(target, &probes[0].removed), 0);
    EXPECT_EQ(probes[1].hook(target, &probes[1].removed), 0);
    for (probe_module& probe : probes) EXPECT_TRUE(hooks_test::wait_until([&] { return probe.runs() > 20; }));

    probe_module& first = probes[c.first_placed_goes_first ? 0 : 1];
    probe_module& second = probes[c.first_placed_goes_first ? 1 : 0];
    if (c.by_unload) {
        EXPECT_TRUE(FreeLibrary(first.module));
        EXPECT_EQ(first.removed.load(), 1u); // a hook left as a pass-through counts as removed
    } else {
        EXPECT_EQ(first.unhook(target), 0);
    }
    const long before = second.runs();
    EXPECT_TRUE(hooks_test::wait_until([&] { return second.runs() > before + 20; })) << "the other module's hook stopped";

    if (c.by_unload) {
        EXPECT_TRUE(FreeLibrary(second.module));
        EXPECT_EQ(second.removed.load(), 1u);
    } else {
        EXPECT_EQ(second.unhook(target), 0);
        // A pass that read a callback before the removal ends within the next thousand calls;
        // after those, neither callback may run again.
        const long seen = game.calls();
        EXPECT_TRUE(hooks_test::wait_until([&] { return game.calls() > seen + 1000; }));
        const long settled[2] = {first.runs(), second.runs()};
        const long later = game.calls();
        EXPECT_TRUE(hooks_test::wait_until([&] { return game.calls() > later + 1000; }));
        EXPECT_EQ(first.runs(), settled[0]);
        EXPECT_EQ(second.runs(), settled[1]);
        FreeLibrary(first.module);
        FreeLibrary(second.module);
    }
    EXPECT_EQ(std::memcmp(target, code.data(), code.size()), 0) << "the function's bytes are not its own";
    DeleteFileW(second_file.c_str());
    const long seen = game.calls();
    EXPECT_TRUE(hooks_test::wait_until([&] { return game.calls() > seen + 1000; })) << "the game thread stopped running";
    game.stop();
    EXPECT_EQ(game.wrong(), 0);
}

std::vector<copies_case> cases() {
    std::vector<copies_case> all;
    const std::pair<const char*, std::size_t> patches[] = {{"BoundariesInside", 0x100}, {"Straddling", 0x205}, {"OneWord", 0x303}};
    for (const auto& [patch, offset] : patches)
        for (const bool first_goes_first : {true, false})
            for (const bool by_unload : {false, true})
                all.push_back({std::string(patch) + (first_goes_first ? "_FirstPlacedFirst" : "_LastPlacedFirst") +
                                   (by_unload ? "_ByUnload" : "_ByRemoveHook"),
                               offset, first_goes_first, by_unload});
    return all;
}

INSTANTIATE_TEST_SUITE_P(Orders, TwoCopies, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<copies_case>& info) { return info.param.name; });

// The same with the function on a far page, no memory within 2 GB of it: the first module's
// patch is the 14-byte absolute jump, and the second module's goes on top of it, absolute as
// well or, with memory near again, a 5-byte jump over the first 5 of those 14 bytes.
struct far_copies_case {
    bool second_near;
    bool first_placed_goes_first;
    bool by_unload;
};

// push rbp; mov rbp,rsp; push rbx; mov rbx,rcx; lea rax,[rbx+rdx]; nop; nop; pop rbx; pop rbp;
// ret: 14 bytes of whole instructions with boundaries inside, then the rest.
const std::vector<std::uint8_t> far_sum = {0x55, 0x48, 0x89, 0xE5, 0x53, 0x48, 0x89, 0xCB, 0x48,
                                           0x8D, 0x04, 0x13, 0x90, 0x90, 0x5B, 0x5D, 0xC3};

class TwoCopiesFar : public ::testing::TestWithParam<far_copies_case> {};

TEST_P(TwoCopiesFar, EitherOrderKeepsTheOtherRunningAndEndsWithTheOwnBytes) {
    const far_copies_case& c = GetParam();
    hooks_test::far_code page;
    if (!page.ready()) GTEST_SKIP() << "no free range to place a far page in";
    std::uint8_t* target = page.put(0x100, far_sum);

    const std::wstring second_file = L"hooks_detach_probe_far_" + std::to_wstring(GetCurrentProcessId()) + L".dll";
    ASSERT_TRUE(CopyFileW(L"hooks_detach_probe.dll", second_file.c_str(), FALSE));
    probe_module probes[2];
    ASSERT_TRUE(load(probes[0], L"hooks_detach_probe.dll"));
    ASSERT_TRUE(load(probes[1], second_file.c_str()));

    hooks_test::calling_thread game(target);
    EXPECT_EQ(probes[0].hook(target, &probes[0].removed), 0);
    EXPECT_EQ(std::memcmp(target, "\xFF\x25\0\0\0\0", 6), 0) << "not the absolute patch";
    if (c.second_near) page.unblock();
    EXPECT_EQ(probes[1].hook(target, &probes[1].removed), 0);
    EXPECT_EQ(target[0], c.second_near ? 0xE9 : 0xFF);
    for (probe_module& probe : probes) EXPECT_TRUE(hooks_test::wait_until([&] { return probe.runs() > 20; }));

    probe_module& first = probes[c.first_placed_goes_first ? 0 : 1];
    probe_module& second = probes[c.first_placed_goes_first ? 1 : 0];
    if (c.by_unload) {
        EXPECT_TRUE(FreeLibrary(first.module));
        EXPECT_EQ(first.removed.load(), 1u);
    } else {
        EXPECT_EQ(first.unhook(target), 0);
    }
    const long before = second.runs();
    EXPECT_TRUE(hooks_test::wait_until([&] { return second.runs() > before + 20; })) << "the other module's hook stopped";
    if (c.by_unload) {
        EXPECT_TRUE(FreeLibrary(second.module));
        EXPECT_EQ(second.removed.load(), 1u);
    } else {
        EXPECT_EQ(second.unhook(target), 0);
        FreeLibrary(first.module);
        FreeLibrary(second.module);
    }
    EXPECT_EQ(std::memcmp(target, far_sum.data(), far_sum.size()), 0) << "the function's bytes are not its own";
    DeleteFileW(second_file.c_str());
    const long seen = game.calls();
    EXPECT_TRUE(hooks_test::wait_until([&] { return game.calls() > seen + 1000; })) << "the game thread stopped running";
    game.stop();
    EXPECT_EQ(game.wrong(), 0);
}

std::vector<far_copies_case> far_cases() {
    std::vector<far_copies_case> all;
    for (const bool second_near : {false, true})
        for (const bool first_goes_first : {true, false})
            for (const bool by_unload : {false, true}) all.push_back({second_near, first_goes_first, by_unload});
    return all;
}

INSTANTIATE_TEST_SUITE_P(Orders, TwoCopiesFar, ::testing::ValuesIn(far_cases()),
                         [](const ::testing::TestParamInfo<far_copies_case>& info) {
                             return std::string(info.param.second_near ? "FiveBytesOnTop" : "AbsoluteOnTop") +
                                    (info.param.first_placed_goes_first ? "_FirstPlacedFirst" : "_LastPlacedFirst") +
                                    (info.param.by_unload ? "_ByUnload" : "_ByRemoveHook");
                         });

void count_pass(tw::mod::hook_context*, std::uintptr_t user_data) {
    reinterpret_cast<std::atomic<long>*>(user_data)->fetch_add(1);
}

// This copy's far hook, retired under another module's absolute patch, is a pass-through that
// the chain still reaches through 14 bytes at the target: a reclaim keeps it, however many
// blocks this copy hands out meanwhile, and the game's calls go on through it; the other
// module's removal then takes it out of the chain and gives the function's bytes back.
TEST(TwoCopiesFarReclaim, APassThroughUnderAnotherModulesAbsolutePatchStays) {
    hooks_test::far_code page;
    if (!page.ready()) GTEST_SKIP() << "no free range to place a far page in";
    std::uint8_t* target = page.put(0x100, far_sum);
    static hooks_test::code_page near_page;
    std::uint8_t* other = near_page.put(0x100, hooks_test::sum_code(true));

    const std::wstring file = L"hooks_detach_probe_reclaim_" + std::to_wstring(GetCurrentProcessId()) + L".dll";
    ASSERT_TRUE(CopyFileW(L"hooks_detach_probe.dll", file.c_str(), FALSE));
    probe_module probe;
    ASSERT_TRUE(load(probe, file.c_str()));
    hooks_test::calling_thread game(target);

    std::atomic<long> runs{0};
    std::string text;
    ASSERT_EQ(tw::hooks::attach_callback(target, count_pass, reinterpret_cast<std::uintptr_t>(&runs), text), 0) << text;
    ASSERT_EQ(target[0], 0xFF);
    ASSERT_EQ(probe.hook(target, &probe.removed), 0);
    ASSERT_EQ(target[0], 0xFF);
    const std::size_t retired_before = tw::hooks::count_stub_memory().retired;
    ASSERT_EQ(tw::hooks::remove_callback(target, tw::hooks::code_address(count_pass),
                                         reinterpret_cast<std::uintptr_t>(&runs), text), 0) << text;
    EXPECT_EQ(tw::hooks::count_stub_memory().retired, retired_before + 1);
    // Reclaims (the end of a removal of all, and placements) while the pass-through is reached.
    tw::hooks::remove_all_hooks(100);
    for (int cycle = 0; cycle < 80; ++cycle) {
        ASSERT_EQ(tw::hooks::attach_callback(other, count_pass, reinterpret_cast<std::uintptr_t>(&runs), text), 0) << text;
        ASSERT_EQ(tw::hooks::remove_hook(other, text), 0) << text;
    }
    tw::hooks::remove_all_hooks(100);
    EXPECT_GE(tw::hooks::count_stub_memory().retired, 1u) << "the reached pass-through was reclaimed";
    const long seen_runs = probe.runs();
    EXPECT_TRUE(hooks_test::wait_until([&] { return probe.runs() > seen_runs + 100; })) << "the other module's hook stopped";

    EXPECT_EQ(probe.unhook(target), 0);
    EXPECT_EQ(std::memcmp(target, far_sum.data(), far_sum.size()), 0) << "the function's bytes are not its own";
    const long seen = game.calls();
    EXPECT_TRUE(hooks_test::wait_until([&] { return game.calls() > seen + 1000; })) << "the game thread stopped running";
    game.stop();
    EXPECT_EQ(game.wrong(), 0);
    FreeLibrary(probe.module);
    DeleteFileW(file.c_str());
}

} // namespace
