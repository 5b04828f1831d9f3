// Two modules, each with its own copy of the hooks (the probe DLL under two file names), hook
// one pointer slot of this program's image (a table entry the program calls through, as the
// game calls through its virtual tables and imports) while a thread keeps calling through it;
// they are taken away in either order, by their removal or by unloading (the detach branch).
// Every call gives what the modules still placed add; the first placed one's part stays as a
// pass-through while the other lies on top, also once its module is unloaded; once both are
// gone the slot holds its own value again.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tests/hooks/test_threads.hpp"

namespace {

using entry_fn = int (*)(int);
using slot_hook_fn = int (*)(void**, int, std::uintptr_t, std::uintptr_t);
using slot_unhook_fn = int (*)(void**);

int own_entry(int value) { return value * 2; }
// The table of the program; read at each call, as the game's code reads its tables.
entry_fn table[2] = {&own_entry, nullptr};
__attribute__((noinline)) int call_entry(int value) {
    return reinterpret_cast<entry_fn>(*reinterpret_cast<void* volatile*>(&table[0]))(value);
}

struct table_case {
    std::string name;
    bool first_placed_goes_first;
    bool by_unload;
};

struct probe_module {
    HMODULE module = nullptr;
    slot_hook_fn hook = nullptr;
    slot_unhook_fn unhook = nullptr;
};

template <class T>
T export_of(HMODULE module, const char* name) {
    return reinterpret_cast<T>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

bool load(probe_module& probe, const wchar_t* file) {
    probe.module = LoadLibraryW(file);
    if (probe.module == nullptr) return false;
    probe.hook = export_of<slot_hook_fn>(probe.module, "detach_probe_slot_hook");
    probe.unhook = export_of<slot_unhook_fn>(probe.module, "detach_probe_slot_unhook");
    return probe.hook != nullptr && probe.unhook != nullptr;
}

std::uintptr_t image_end() {
    const auto* base = reinterpret_cast<const std::uint8_t*>(GetModuleHandleW(nullptr));
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(base + dos->e_lfanew);
    return reinterpret_cast<std::uintptr_t>(base) + nt->OptionalHeader.SizeOfImage;
}

class TwoCopiesTable : public ::testing::TestWithParam<table_case> {};

TEST_P(TwoCopiesTable, EitherOrderKeepsTheOtherAndEndsWithTheOwnValue) {
    const table_case& c = GetParam();
    void* const own = reinterpret_cast<void*>(table[0]);
    const std::wstring second_file =
        L"hooks_detach_probe_table_" + std::to_wstring(GetCurrentProcessId()) + L".dll";
    ASSERT_TRUE(CopyFileW(L"hooks_detach_probe.dll", second_file.c_str(), FALSE));
    probe_module probes[2];
    ASSERT_TRUE(load(probes[0], L"hooks_detach_probe.dll"));
    ASSERT_TRUE(load(probes[1], second_file.c_str()));

    // The game's thread: every call gives 2 * value plus some sum of the modules' parts.
    // The detach branch cannot wait for a thread inside a replacement (a shutdown before it
    // does): around an unload the thread pauses outside the replacements.
    std::atomic<long> calls{0}, wrong{0};
    std::atomic<bool> pause{false}, paused{false};
    hooks_test::stopping_threads game;
    game.start([&] {
        while (!game.stopping()) {
            if (pause.load()) {
                paused.store(true);
                std::this_thread::yield();
                continue;
            }
            paused.store(false);
            const int got = call_entry(5) - 10;
            if (got != 0 && got != 1000 && got != 20000 && got != 21000) wrong.fetch_add(1);
            calls.fetch_add(1);
        }
    });
    const auto begin = reinterpret_cast<std::uintptr_t>(GetModuleHandleW(nullptr));
    ASSERT_EQ(probes[0].hook(reinterpret_cast<void**>(&table[0]), 1000, begin, image_end()), 0);
    ASSERT_EQ(probes[1].hook(reinterpret_cast<void**>(&table[0]), 20000, begin, image_end()), 0);
    EXPECT_EQ(call_entry(5), 21010);

    probe_module& first = probes[c.first_placed_goes_first ? 0 : 1];
    probe_module& second = probes[c.first_placed_goes_first ? 1 : 0];
    const int second_part = c.first_placed_goes_first ? 20000 : 1000;
    auto unload = [&](probe_module& probe) {
        pause.store(true);
        EXPECT_TRUE(hooks_test::wait_until([&] { return paused.load(); }));
        EXPECT_TRUE(FreeLibrary(probe.module));
        pause.store(false);
    };
    if (c.by_unload) unload(first);
    else EXPECT_EQ(first.unhook(reinterpret_cast<void**>(&table[0])), 0);
    EXPECT_EQ(call_entry(5), 10 + second_part);
    const long seen = calls.load();
    EXPECT_TRUE(hooks_test::wait_until([&] { return calls.load() > seen + 1000; }));

    if (c.by_unload) unload(second);
    else EXPECT_EQ(second.unhook(reinterpret_cast<void**>(&table[0])), 0);
    EXPECT_EQ(call_entry(5), 10);
    EXPECT_EQ(reinterpret_cast<void*>(table[0]), own) << "the slot does not hold its own value";
    const long later = calls.load();
    EXPECT_TRUE(hooks_test::wait_until([&] { return calls.load() > later + 1000; })) << "the game thread stopped";
    game.stop_and_join();
    EXPECT_EQ(wrong.load(), 0);
    if (!c.by_unload) {
        FreeLibrary(first.module);
        FreeLibrary(second.module);
    }
    DeleteFileW(second_file.c_str());
}

std::vector<table_case> cases() {
    std::vector<table_case> all;
    for (const bool first_goes_first : {true, false})
        for (const bool by_unload : {false, true})
            all.push_back({std::string(first_goes_first ? "FirstPlacedFirst" : "LastPlacedFirst") +
                               (by_unload ? "_ByUnload" : "_ByRemoval"),
                           first_goes_first, by_unload});
    return all;
}

INSTANTIATE_TEST_SUITE_P(Orders, TwoCopiesTable, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<table_case>& info) { return info.param.name; });

} // namespace
