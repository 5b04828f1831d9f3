// A mod that keeps placing and removing hooks from a replacement, a callback and a frame tick on
// the game's thread, from a thread of its own and from tw_mod_start while the launcher stops it
// (mods/stopping_mod.cpp), with twmod_shutdown and by an unload without it, on the client and
// the server, each row many times (the placements race the shutdown's removal). Every churner
// is refused with "the mod is stopping" once the shutdown has begun and saw no other failure;
// the shutdown answers 0, no warning is logged, and after the unload the game runs on with its
// own code (no hook of the mod left) and exits 0.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/lifecycle/module_test_support.hpp"
#include "tests/robustness/game_run.hpp"

namespace {

using module_test::read_log_lines;
using namespace robustness_test;

struct stopping_row {
    bool server;
    bool shutdown;
    int run; // the same row again: the race differs each time
};

std::string row_name(const stopping_row& r) {
    return std::string(r.server ? "Server" : "Client") + (r.shutdown ? "_Shutdown_" : "_NoShutdown_") +
           std::to_string(r.run);
}

class StoppingMod : public ::testing::TestWithParam<stopping_row> {};

TEST_P(StoppingMod, PlacementsAreRefusedOnceItStopsAndNoHookOutlivesIt) {
    const stopping_row& r = GetParam();
    std::wstring command = r.server ? L"server64.exe" : L"tidewright64.exe";
    command += L" --ready-ms 30000 --run-ms 1000 --after-ms 500";
    if (!r.shutdown) command += L" --no-shutdown --gone-ms 20000";
    command += L" test_stop_churn.dll function_hook_probe.dll";
    const auto folder = fresh_folder("stopping_mod_" + row_name(r));
    const process_result run = run_in_folder(command, folder);
    ASSERT_TRUE(run.started);
    EXPECT_EQ(run.exit_code, 0u) << run.output;
    const std::string who = "index=0 name=\"test_stop_churn\"";
    EXPECT_EQ(lines_starting(run.output, "shutdown: "),
              std::vector<std::string>{"shutdown: " + who + (r.shutdown ? " result=0" : " skipped")})
        << run.output;
    EXPECT_EQ(lines_starting(run.output, "unload: "), std::vector<std::string>{"unload: " + who + " result=ok"})
        << run.output;

    const auto log = read_log_lines(folder);
    std::vector<std::string> seen;
    for (const std::string& line : log) {
        const std::string p = "[test_stop_churn] ";
        if (line.rfind(p, 0) != 0 || line.rfind(p + "loaded", 0) == 0 ||
            line.rfind(p + "unloaded without twmod_shutdown", 0) == 0)
            continue;
        seen.push_back(line.substr(p.size()));
    }
    ASSERT_FALSE(seen.empty()) << run.output;
    // The last line counts every hook removed at the end; which ones were placed then varies.
    EXPECT_EQ(seen.back().rfind("unloaded (", 0), 0u) << seen.back();
    seen.pop_back();
    const std::vector<std::string> expected = {
        "ticks: ok",
        "function hook: 0 ",
        "frame callback: 0 ",
        "thread kept hook: 0 ",
        "thread kept hook removed: 0 ",
        "replacement: placed=yes stopping=yes other=none",
        "callback: placed=yes stopping=yes other=none",
        "tick: placed=yes stopping=yes other=none",
        "thread: placed=yes stopping=yes other=none",
    };
    ASSERT_EQ(seen.size(), expected.size() + 1) << run.output;
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(seen[i], expected[i]) << run.output;
    // tw_mod_start's loop ends when tw::mod::sleep says stop: it may or may not have met the
    // refusal, but nothing else.
    EXPECT_TRUE(seen.back() == "start: placed=yes stopping=no other=none" ||
                seen.back() == "start: placed=yes stopping=yes other=none")
        << seen.back();
    for (const std::string& line : log) EXPECT_EQ(line.find("WARNING"), std::string::npos) << line;

    const auto after = after_unload(run);
    EXPECT_GT(number(after, "frames"), 0) << run.output;
    EXPECT_EQ(after.count("code") ? after.at("code") : "", "same") << run.output;
    EXPECT_EQ(lines_starting(run.output, "arithmetic_final: "), std::vector<std::string>{"arithmetic_final: delta=0"})
        << run.output;
}

std::vector<stopping_row> rows() {
    std::vector<stopping_row> all;
    for (const bool shutdown : {true, false}) {
        for (int run = 0; run < 8; ++run) all.push_back({false, shutdown, run});
        for (int run = 0; run < 3; ++run) all.push_back({true, shutdown, run});
    }
    return all;
}

INSTANTIATE_TEST_SUITE_P(Races, StoppingMod, ::testing::ValuesIn(rows()),
                         [](const auto& info) { return row_name(info.param); });

} // namespace
