// Two modules, each with its own copy of the hooks (the probe DLL under two file names), hook
// one function of the host at neighbouring instructions (its first byte and the next
// instruction) while a thread keeps calling it. Whichever places first keeps its hook; the
// other is refused, as its patch would overlap the first one's. They are then taken away in
// either order, by remove_hook or by unloading (the detach branch): the function keeps its
// result throughout and ends with its own bytes.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "tests/hooks/calling_thread.hpp"
#include "tests/hooks/code_page.hpp"
#include "tests/hooks/test_threads.hpp"

namespace {

using hook_why_fn = int (*)(void*, std::atomic<std::uint64_t>*, char*, std::size_t);
using unhook_fn = int (*)(void*);
using runs_fn = long (*)();

struct overlap_case {
    std::string name;
    std::size_t first_at;     // where the first module hooks, from the function's start
    std::size_t second_at;    // where the second one tries
    bool refused_goes_first;  // the refused module is taken away first
    bool by_unload;           // FreeLibrary without a removal first, else remove_hook
};

struct probe_module {
    HMODULE module = nullptr;
    hook_why_fn hook = nullptr;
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
    probe.hook = export_of<hook_why_fn>(probe.module, "detach_probe_hook_why");
    probe.unhook = export_of<unhook_fn>(probe.module, "detach_probe_unhook");
    probe.runs = export_of<runs_fn>(probe.module, "detach_probe_runs");
    return probe.hook != nullptr && probe.unhook != nullptr && probe.runs != nullptr;
}

class OverlappingCopies : public ::testing::TestWithParam<overlap_case> {};

TEST_P(OverlappingCopies, TheLaterPatchIsRefusedAndEitherOrderEndsWithTheOwnBytes) {
    static hooks_test::code_page page;
    const overlap_case& c = GetParam();
    // push rbp (1 byte); mov rbp,rsp; lea rax,[rcx+rdx]; pop rbp; ret
    const std::vector<std::uint8_t> code = hooks_test::sum_code(true);
    std::uint8_t* function = page.put(0x100, code);

    const std::wstring second_file = L"hooks_detach_probe_overlap_" + std::to_wstring(GetCurrentProcessId()) + L".dll";
    ASSERT_TRUE(CopyFileW(L"hooks_detach_probe.dll", second_file.c_str(), FALSE));
    probe_module probes[2];
    ASSERT_TRUE(load(probes[0], L"hooks_detach_probe.dll"));
    ASSERT_TRUE(load(probes[1], second_file.c_str()));
    ASSERT_NE(probes[0].module, probes[1].module);

    hooks_test::calling_thread game(function);
    char why[128] = {};
    probe_module& placed = probes[0];
    probe_module& refused = probes[1];
    EXPECT_EQ(placed.hook(function + c.first_at, &placed.removed, why, sizeof why), 0) << why;
    EXPECT_EQ(refused.hook(function + c.second_at, &refused.removed, why, sizeof why), 2);
    EXPECT_STREQ(why, "the target overlaps another hook's patch");
    EXPECT_TRUE(hooks_test::wait_until([&] { return placed.runs() > 20; }));
    EXPECT_EQ(refused.runs(), 0);

    const auto take_away = [&](probe_module& probe, std::uint64_t hooks, int unhook_result) {
        if (c.by_unload) {
            EXPECT_TRUE(FreeLibrary(probe.module));
            probe.module = nullptr;
            EXPECT_EQ(probe.removed.load(), hooks);
        } else {
            EXPECT_EQ(probe.unhook(function + (&probe == &placed ? c.first_at : c.second_at)), unhook_result);
        }
    };
    if (c.refused_goes_first) {
        take_away(refused, 0, 2); // it has no hook: "no hook at this location"
        const long before = placed.runs();
        EXPECT_TRUE(hooks_test::wait_until([&] { return placed.runs() > before + 20; })) << "the placed hook stopped";
        take_away(placed, 1, 0);
    } else {
        take_away(placed, 1, 0);
        take_away(refused, 0, 2);
    }
    for (probe_module& probe : probes)
        if (probe.module != nullptr) FreeLibrary(probe.module);
    EXPECT_EQ(std::memcmp(function, code.data(), code.size()), 0) << "the function's bytes are not its own";
    DeleteFileW(second_file.c_str());
    const long seen = game.calls();
    EXPECT_TRUE(hooks_test::wait_until([&] { return game.calls() > seen + 1000; })) << "the game thread stopped running";
    game.stop();
    EXPECT_EQ(game.wrong(), 0);
}

std::vector<overlap_case> cases() {
    std::vector<overlap_case> all;
    const std::pair<const char*, std::pair<std::size_t, std::size_t>> places[] = {
        {"StartThenNext", {0, 1}}, {"NextThenStart", {1, 0}}, {"StartThenFourth", {0, 4}}};
    for (const auto& [order, at] : places)
        for (const bool refused_first : {true, false})
            for (const bool by_unload : {false, true})
                all.push_back({std::string(order) + (refused_first ? "_RefusedGoesFirst" : "_PlacedGoesFirst") +
                                   (by_unload ? "_ByUnload" : "_ByRemoveHook"),
                               at.first, at.second, refused_first, by_unload});
    return all;
}

INSTANTIATE_TEST_SUITE_P(Orders, OverlappingCopies, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<overlap_case>& info) { return info.param.name; });

} // namespace
