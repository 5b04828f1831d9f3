// The end of placements at a module's shutdown, in process: a copy of the probe DLL of its own
// per case (each module has its own registry and flag) hooks functions on a code page.
//   - Once stopped, a placement is refused with "the mod is stopping" and writes nothing, while
//     removing a hook placed before still works.
//   - Threads that keep placing and removing hooks race the shutdown's two steps (end the
//     placements, remove every hook): afterwards no hook is left in the registry or in the
//     code, each thread meets the refusal, and the functions keep their results throughout.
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
using stop_fn = std::uint64_t (*)(bool);
using placed_fn = std::size_t (*)();

constexpr char stopping_text[] = "the mod is stopping";

template <class T>
T export_of(HMODULE module, const char* name) {
    return reinterpret_cast<T>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

// The probe under a file name of its own: a module whose flag no other case has set.
class own_probe {
public:
    explicit own_probe(const std::string& name)
        : file_(L"hooks_detach_probe_stop_" + std::wstring(name.begin(), name.end()) + L"_" +
                std::to_wstring(GetCurrentProcessId()) + L".dll") {
        if (!CopyFileW(L"hooks_detach_probe.dll", file_.c_str(), FALSE)) return;
        module_ = LoadLibraryW(file_.c_str());
        if (module_ == nullptr) return;
        hook = export_of<hook_why_fn>(module_, "detach_probe_hook_why");
        unhook = export_of<unhook_fn>(module_, "detach_probe_unhook");
        stop = export_of<stop_fn>(module_, "detach_probe_stop");
        placed = export_of<placed_fn>(module_, "detach_probe_placed");
    }
    ~own_probe() {
        if (module_ != nullptr) FreeLibrary(module_);
        DeleteFileW(file_.c_str());
    }
    own_probe(const own_probe&) = delete;
    own_probe& operator=(const own_probe&) = delete;

    bool loaded() const { return hook != nullptr && unhook != nullptr && stop != nullptr && placed != nullptr; }

    hook_why_fn hook = nullptr;
    unhook_fn unhook = nullptr;
    stop_fn stop = nullptr;
    placed_fn placed = nullptr;

private:
    std::wstring file_;
    HMODULE module_ = nullptr;
};

TEST(PlacementStop, RefusedOnceStoppedWhileRemovalStillWorks) {
    static hooks_test::code_page page;
    const std::vector<std::uint8_t> code = hooks_test::sum_code(true);
    std::uint8_t* before_stop = page.put(0x100, code);
    std::uint8_t* after_stop = page.put(0x200, code);
    own_probe probe("refused");
    ASSERT_TRUE(probe.loaded());
    hooks_test::calling_thread game(before_stop);

    char why[128] = {};
    EXPECT_EQ(probe.hook(before_stop, nullptr, why, sizeof why), 0) << why;
    EXPECT_EQ(probe.stop(false), 0u);
    EXPECT_EQ(probe.hook(after_stop, nullptr, why, sizeof why), 2);
    EXPECT_STREQ(why, stopping_text);
    EXPECT_EQ(std::memcmp(after_stop, code.data(), code.size()), 0) << "a refused placement wrote the code";
    // Also where a hook of the module is already: a second one there is refused the same way.
    EXPECT_EQ(probe.hook(before_stop, nullptr, why, sizeof why), 2);
    EXPECT_STREQ(why, stopping_text);
    EXPECT_EQ(probe.placed(), 1u);
    EXPECT_EQ(probe.unhook(before_stop), 0);
    EXPECT_EQ(probe.placed(), 0u);
    EXPECT_EQ(std::memcmp(before_stop, code.data(), code.size()), 0) << "the function's bytes are not its own";
    const long seen = game.calls();
    EXPECT_TRUE(hooks_test::wait_until([&] { return game.calls() > seen + 1000; }));
    game.stop();
    EXPECT_EQ(game.wrong(), 0);
}

class PlacementStopRace : public ::testing::TestWithParam<int> {};

TEST_P(PlacementStopRace, NoHookPlacedDuringTheShutdownOutlivesIt) {
    static hooks_test::code_page page;
    constexpr int churners = 4;
    // Straddling and one-word patches, with and without boundaries inside.
    std::uint8_t* functions[churners];
    std::vector<std::uint8_t> codes[churners];
    for (int i = 0; i < churners; ++i) {
        codes[i] = hooks_test::sum_code(i % 2 == 0);
        functions[i] = page.put(0x100 + 0x100 * static_cast<std::size_t>(i) + (i < 2 ? 0 : 5), codes[i]);
    }
    own_probe probe("race_" + std::to_string(GetParam()));
    ASSERT_TRUE(probe.loaded());

    std::atomic<int> placed_before{0}, refused_after{0}, other_answers{0};
    std::atomic<bool> stopped{false};
    std::vector<std::unique_ptr<hooks_test::calling_thread>> games;
    for (std::uint8_t* function : functions) games.push_back(std::make_unique<hooks_test::calling_thread>(function));
    {
        hooks_test::stopping_threads threads;
        for (int i = 0; i < churners; ++i)
            threads.start([&, i] {
                bool holding = false, refused = false;
                char why[128] = {};
                while (!threads.stopping()) {
                    if (holding) {
                        holding = false;
                        const int result = probe.unhook(functions[i]);
                        // The shutdown's removal may have taken it first.
                        if (result != 0 && !(result == 2 && stopped.load())) other_answers.fetch_add(1);
                        continue;
                    }
                    const int result = probe.hook(functions[i], nullptr, why, sizeof why);
                    if (result == 0) {
                        holding = true;
                        if (!stopped.load()) placed_before.fetch_add(1);
                    } else if (result == 2 && std::strcmp(why, stopping_text) == 0) {
                        if (!refused) refused_after.fetch_add(1);
                        refused = true;
                    } else {
                        other_answers.fetch_add(1);
                    }
                }
            });
        ASSERT_TRUE(hooks_test::wait_until([&] { return placed_before.load() >= 4 * churners; }));
        stopped = true;
        probe.stop(true);
        EXPECT_TRUE(hooks_test::wait_until([&] { return refused_after.load() == churners; }))
            << refused_after.load() << " of the threads met the refusal";
    }
    EXPECT_EQ(other_answers.load(), 0);
    EXPECT_EQ(probe.placed(), 0u) << "a hook outlived the shutdown";
    for (int i = 0; i < churners; ++i)
        EXPECT_EQ(std::memcmp(functions[i], codes[i].data(), codes[i].size()), 0) << "function " << i << " is hooked still";
    for (auto& game : games) {
        const long seen = game->calls();
        EXPECT_TRUE(hooks_test::wait_until([&] { return game->calls() > seen + 1000; }));
        game->stop();
        EXPECT_EQ(game->wrong(), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Runs, PlacementStopRace, ::testing::Range(0, 6));

} // namespace
