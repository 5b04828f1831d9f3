// Stopping threads for a patch must never hang the game: a mod places and removes its hook
// again and again beside a thread that keeps creating threads, and two mods start their
// ticks at the same moment in one game after another. Bounded by deadlines on the clock.
#include <gtest/gtest.h>

#include <string>

#include "tests/robustness/game_run.hpp"

namespace {

using namespace robustness_test;

// A hung game is ended by run_in_folder's time-out and fails the row.
constexpr DWORD game_timeout_ms = 90000;

class ThreadChurn : public ::testing::TestWithParam<const wchar_t*> {};

TEST_P(ThreadChurn, HookPlacedAndRemovedBesideAThreadCreatingThreads) {
    const std::wstring game = GetParam();
    const auto folder = fresh_folder("thread_churn_" + to_utf8(game));
    const process_result run =
        run_in_folder(game + L" --ready-ms 30000 --run-ms 4000 --after-ms 1000 test_thread_churn_mod.dll", folder, game_timeout_ms);
    ASSERT_TRUE(run.started) << run.output;
    EXPECT_EQ(run.exit_code, 0u) << run.output;
    EXPECT_EQ(lines_starting(run.output, "shutdown: "),
              std::vector<std::string>{"shutdown: index=0 name=\"test_thread_churn_mod\" result=0"})
        << run.output;
    const auto after = after_unload(run);
    EXPECT_GT(number(after, "frames"), 0) << run.output;
    EXPECT_EQ(after.count("code") ? after.at("code") : "", "same") << run.output;

    const std::string log = read_file(folder / "tidewright_mods.log");
    const auto at = log.find("churn: ");
    ASSERT_NE(at, std::string::npos) << log;
    const auto churn = fields_of(log.substr(at, log.find('\n', at) - at));
    EXPECT_GT(number(churn, "rounds"), 0) << log;
    EXPECT_GT(number(churn, "placed"), 0) << log;
    EXPECT_GT(number(churn, "threads"), 0) << log;
}

// Threads that come and go through a mod's callback: 40 threads one after another each pass it
// once and end; each gives the counting cell it took in the hook's stub back as it ends, so
// that after all of them only the game's own thread (it runs the function every frame) holds
// one.
TEST_P(ThreadChurn, ThreadsThatPassACallbackAndEndGiveTheirCellsBack) {
    const std::wstring game = GetParam();
    const auto folder = fresh_folder("callback_threads_" + to_utf8(game));
    const process_result run = run_in_folder(
        game + L" --ready-ms 30000 --run-ms 1500 --after-ms 500 test_callback_threads_mod.dll", folder, game_timeout_ms);
    ASSERT_TRUE(run.started) << run.output;
    EXPECT_EQ(run.exit_code, 0u) << run.output;
    EXPECT_EQ(lines_starting(run.output, "shutdown: "),
              std::vector<std::string>{"shutdown: index=0 name=\"test_callback_threads_mod\" result=0"})
        << run.output;
    const auto after = after_unload(run);
    EXPECT_EQ(after.count("code") ? after.at("code") : "", "same") << run.output;

    const std::string log = read_file(folder / "tidewright_mods.log");
    const auto at = log.find("callback_threads: ");
    ASSERT_NE(at, std::string::npos) << log;
    const auto seen = fields_of(log.substr(at, log.find('\n', at) - at));
    EXPECT_EQ(number(seen, "threads"), 40) << log;
    EXPECT_EQ(number(seen, "right"), 40) << log;
    EXPECT_GE(number(seen, "passes"), 40) << log;
    EXPECT_LE(number(seen, "cells_taken"), 1) << log;
}

// Two modules whose workers call start_ticks at the same instant, one game after another
// until the repetitions are done or the time is up: both hooks are placed and chained, both
// tick, and the game's code is its own once both are gone.
TEST_P(ThreadChurn, TwoModulesStartTicksAtTheSameMomentRepeatedly) {
    const std::wstring game = GetParam();
    constexpr int repetitions = 10;
    const ULONGLONG deadline = GetTickCount64() + 400000;
    const scoped_environment race(L"TW_TEST_RACE", L"2");
    int runs = 0;
    for (; runs < repetitions && GetTickCount64() < deadline; ++runs) {
        SCOPED_TRACE("run " + std::to_string(runs));
        const auto folder = fresh_folder("ticks_race_" + to_utf8(game) + "_" + std::to_string(runs));
        const process_result run = run_in_folder(
            game + L" --ready-ms 30000 --run-ms 1000 --after-ms 300 test_many_a.dll test_many_b.dll robustness_counters_probe.dll",
            folder, game_timeout_ms);
        ASSERT_TRUE(run.started) << run.output;
        ASSERT_EQ(run.exit_code, 0u) << run.output;
        const auto slots = lines_starting(run.output, "many_mods: ");
        ASSERT_EQ(slots.size(), 2u) << run.output;
        for (const auto& line : slots) {
            const auto s = fields_of(line);
            EXPECT_EQ(number(s, "started"), 1) << run.output;
            EXPECT_GT(number(s, "runs"), 0) << run.output;
        }
        const auto after = after_unload(run);
        ASSERT_EQ(after.count("code") ? after.at("code") : "", "same") << run.output;
    }
    EXPECT_EQ(runs, repetitions) << "the time ran out";
}

INSTANTIATE_TEST_SUITE_P(ClientAndServer, ThreadChurn, ::testing::Values(L"tidewright64.exe", L"server64.exe"),
                         [](const auto& info) { return std::string(info.index == 0 ? "Client" : "Server"); });

} // namespace
