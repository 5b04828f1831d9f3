// Several mod modules hooking the game's per-frame function (each with its own copy of the
// runtime; through start_ticks, or add_hook_callback when unloaded without shutdown), stopped
// in every order, with and without shutdown, installing one
// after the other or all at the same moment, on the client and the server. Every row is one
// game process and asserts: every module ticks; a module still loaded keeps ticking after
// another is gone; no callback of a module runs once it is gone; the game runs on after the
// last unload with its own code, texts and marks, and ends with exit code 0.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "tests/robustness/game_run.hpp"

namespace {

using namespace robustness_test;

const char* const mod_dlls[] = {"test_many_a.dll", "test_many_b.dll", "test_many_c.dll"};
const char* const mod_names[] = {"test_many_a", "test_many_b", "test_many_c"};

struct many_mods_case {
    bool server;
    std::vector<int> stop_order; // command-line indexes of the modules, in the order they stop
    bool shutdown;
    bool racing;
};

std::string row_name(const many_mods_case& c) {
    std::string name = c.server ? "Server" : "Client";
    name += std::to_string(c.stop_order.size()) + "Mods_Stop";
    for (const int index : c.stop_order) name += std::to_string(index);
    name += c.shutdown ? "_Shutdown" : "_NoShutdown";
    if (c.racing) name += "_Racing";
    return name;
}

std::vector<many_mods_case> rows() {
    std::vector<many_mods_case> all;
    for (const bool server : {false, true}) {
        std::vector<int> two = {0, 1};
        do {
            for (const bool shutdown : {true, false})
                for (const bool racing : {false, true}) all.push_back({server, two, shutdown, racing});
        } while (std::next_permutation(two.begin(), two.end()));
        std::vector<int> three = {0, 1, 2};
        int permutation = 0;
        do {
            // Every order with and without shutdown; the installs race in every other order.
            for (const bool shutdown : {true, false})
                all.push_back({server, three, shutdown, (permutation + (shutdown ? 0 : 1)) % 2 == 1});
            ++permutation;
        } while (std::next_permutation(three.begin(), three.end()));
    }
    return all;
}

class ManyMods : public ::testing::TestWithParam<many_mods_case> {};

TEST_P(ManyMods, EveryModuleTicksUntilItIsGoneAndTheGameEndsAsItBegan) {
    const many_mods_case& c = GetParam();
    const std::size_t count = c.stop_order.size();
    std::wstring command = c.server ? L"server64.exe" : L"tidewright64.exe";
    command += L" --ready-ms 30000 --run-ms 1500 --after-ms 1000";
    // Without a shutdown each module goes a moment after its unload, once its own thread has
    // stopped it: the launcher waits for that before it stops the next, so that the order holds.
    if (!c.shutdown) command += L" --no-shutdown --gone-ms 20000";
    command += L" --stop-order ";
    for (std::size_t i = 0; i < count; ++i) command += (i ? L"," : L"") + std::to_wstring(c.stop_order[i]);
    for (std::size_t i = 0; i < count; ++i) command += L" " + std::wstring(mod_dlls[i], mod_dlls[i] + std::strlen(mod_dlls[i]));
    command += L" robustness_counters_probe.dll";

    const auto folder = fresh_folder("many_mods_" + row_name(c));
    const scoped_environment race(L"TW_TEST_RACE", c.racing ? std::to_wstring(count) : L"");
    // Without a shutdown the modules attach their callback with add_hook_callback rather than
    // start_ticks: the ticks' background thread would outlive a module unloaded without one.
    const scoped_environment direct(L"TW_TEST_DIRECT_HOOK", c.shutdown ? L"" : L"1");
    const process_result run = run_in_folder(command, folder);
    ASSERT_TRUE(run.started) << run.output;
    EXPECT_EQ(run.exit_code, 0u) << run.output;

    // Stopped in the order asked, each cleanly.
    std::vector<std::string> expected_shutdowns, expected_unloads;
    for (const int index : c.stop_order) {
        const std::string who = "index=" + std::to_string(index) + " name=\"" + mod_names[index] + "\"";
        expected_shutdowns.push_back("shutdown: " + who + (c.shutdown ? " result=0" : " skipped"));
        expected_unloads.push_back("unload: " + who + " result=ok");
    }
    EXPECT_EQ(lines_starting(run.output, "shutdown: "), expected_shutdowns) << run.output;
    EXPECT_EQ(lines_starting(run.output, "unload: "), expected_unloads) << run.output;
    if (!c.shutdown) {
        const auto gone = lines_starting(run.output, "gone: ");
        EXPECT_EQ(gone.size(), count) << run.output;
        for (const std::string& line : gone) EXPECT_NE(line.find(" result=yes "), std::string::npos) << run.output;
    }

    // The game ran on after the last unload, with its own code, texts and marks.
    const auto after = after_unload(run);
    EXPECT_GT(number(after, "frames"), 0) << run.output;
    EXPECT_EQ(after.count("code") ? after.at("code") : "", "same") << run.output;
    EXPECT_EQ(after.count("texts") ? after.at("texts") : "", "own") << run.output;
    EXPECT_EQ(after.count("marks") ? after.at("marks") : "", "none") << run.output;

    // What each module saw, from the shared counters.
    const auto slots = lines_starting(run.output, "many_mods: ");
    ASSERT_EQ(slots.size(), count) << run.output;
    for (std::size_t i = 0; i < count; ++i) {
        const auto s = fields_of(slots[i]);
        SCOPED_TRACE(mod_names[i]);
        EXPECT_EQ(number(s, "slot"), static_cast<long>(i));
        EXPECT_EQ(number(s, "started"), 1) << "start_ticks refused\n" << run.output;
        EXPECT_GT(number(s, "runs"), 0);
        EXPECT_EQ(number(s, "after_own_gone"), 0);
        EXPECT_EQ(number(s, "gone"), 1);
        // Every module but the first to stop was still loaded when another had gone.
        const bool stopped_first = static_cast<std::size_t>(c.stop_order.front()) == i;
        if (!stopped_first) {
            EXPECT_EQ(number(s, "checked"), 1) << "its callback stopped running\n" << run.output;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Orders, ManyMods, ::testing::ValuesIn(rows()),
                         [](const auto& info) { return row_name(info.param); });

} // namespace
