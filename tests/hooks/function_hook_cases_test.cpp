// Function hooks, call hooks and callbacks that change rip, in the stand-in game (client and
// server), each row its own game process:
//   - chains: two replacements (one typed, one untyped) and a callback of three modules on the
//     game's arithmetic function, in every load order and every stop order, with and without
//     twmod_shutdown; each module sees its own effect in the game's frames, and when it stops,
//     a call through the hooks gives exactly what the modules still loaded add; and the same
//     with the callback module built against the runtime as it was before function hooks;
//   - groups: two modules each placing a function hook and a callback in one step, stopped in
//     either order, with and without twmod_shutdown;
//   - cases: a replacement that skips the original, one that throws, one still running at
//     shutdown; a callback that changes rip, the return-at-once helper; a call hook; frame
//     ticks on the game's thread only; refusals.
// Every row asserts exit code 0, the effect while the hook is placed, and after the last unload
// the game's own code (code=same), its own arithmetic result, and frames going on.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "tests/lifecycle/module_test_support.hpp"
#include "tests/robustness/game_run.hpp"

namespace {

using module_test::read_log_lines;
using namespace robustness_test;

const char* const chain_dlls[] = {"test_fh_a.dll", "test_fh_b.dll", "test_fh_c.dll"};
const char* const chain_names[] = {"test_fh_a", "test_fh_b", "test_fh_c"};
const long chain_deltas[] = {1000, 20000, 300};

bool has_line(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The game ran on after the last unload with its own code and its own arithmetic result.
void expect_the_game_is_its_own(const process_result& run) {
    const auto after = after_unload(run);
    EXPECT_GT(number(after, "frames"), 0) << run.output;
    EXPECT_EQ(after.count("code") ? after.at("code") : "", "same") << run.output;
    EXPECT_EQ(lines_starting(run.output, "arithmetic_final: "), std::vector<std::string>{"arithmetic_final: delta=0"})
        << run.output;
    EXPECT_EQ(lines_starting(run.output, "import_final: "), std::vector<std::string>{"import_final: own"}) << run.output;
}

// ---- chains --------------------------------------------------------------------------------

struct chain_case {
    bool server;
    std::array<int, 3> load;  // which module (0 a, 1 b, 2 c) is at each command-line place
    std::array<int, 3> stop;  // command-line indexes, in the order they stop
    bool shutdown;
    bool older = false;  // module c (the callback) built against the runtime before function hooks
};

std::string chain_name(const chain_case& c) {
    std::string name = c.server ? "Server_Load" : "Client_Load";
    for (const int m : c.load) name += static_cast<char>('A' + m);
    name += "_Stop";
    for (const int i : c.stop) name += std::to_string(i);
    return (c.older ? "OlderC_" : "") + name + (c.shutdown ? "_Shutdown" : "_NoShutdown");
}

std::vector<chain_case> chain_rows() {
    std::vector<chain_case> rows;
    std::array<int, 3> load = {0, 1, 2};
    int l = 0;
    do {
        std::array<int, 3> stop = {0, 1, 2};
        int s = 0;
        do {
            // The client: every load order with every stop order, shutdown or not in turn.
            rows.push_back({false, load, stop, (l + s) % 2 == 0});
            // The server: every stop order with and without shutdown, in one load order.
            if (l == 0) {
                rows.push_back({true, load, stop, true});
                rows.push_back({true, load, stop, false});
            }
            ++s;
        } while (std::next_permutation(stop.begin(), stop.end()));
        ++l;
    } while (std::next_permutation(load.begin(), load.end()));
    return rows;
}

// The callback module of an older runtime below, between and above the two function hooks:
// the client in three load orders with every stop order, shutdown or not in turn; the server in
// one load order with every stop order, with and without shutdown.
std::vector<chain_case> older_runtime_rows() {
    std::vector<chain_case> rows;
    const std::array<int, 3> loads[] = {{2, 0, 1}, {0, 2, 1}, {0, 1, 2}};
    for (int l = 0; l < 3; ++l) {
        std::array<int, 3> stop = {0, 1, 2};
        int s = 0;
        do {
            rows.push_back({false, loads[l], stop, (l + s) % 2 == 0, true});
            if (l == 0) {
                rows.push_back({true, loads[l], stop, true, true});
                rows.push_back({true, loads[l], stop, false, true});
            }
            ++s;
        } while (std::next_permutation(stop.begin(), stop.end()));
    }
    return rows;
}

class FunctionHookChain : public ::testing::TestWithParam<chain_case> {};

TEST_P(FunctionHookChain, EachModuleChangesTheResultUntilItGoesAndTheGameEndsItsOwn) {
    const chain_case& c = GetParam();
    std::wstring command = c.server ? L"server64.exe" : L"tidewright64.exe";
    command += L" --ready-ms 30000 --run-ms 1000 --after-ms 500";
    // Unloaded without a shutdown, a module is stopped by its own thread a moment after
    // FreeLibrary returns: the launcher waits until it has gone, so the stop order holds.
    if (!c.shutdown) command += L" --no-shutdown --gone-ms 20000";
    command += L" --stop-order " + std::to_wstring(c.stop[0]) + L"," + std::to_wstring(c.stop[1]) + L"," +
               std::to_wstring(c.stop[2]);
    for (const int m : c.load) {
        const std::string dll = std::string(c.older && m == 2 ? "older\\" : "") + chain_dlls[m];
        command += L" " + std::wstring(dll.begin(), dll.end());
    }
    command += L" function_hook_probe.dll";
    const auto folder = fresh_folder("function_hook_chain_" + chain_name(c));
    const process_result run = run_in_folder(command, folder);
    ASSERT_TRUE(run.started);
    EXPECT_EQ(run.exit_code, 0u) << run.output;

    std::vector<std::string> shutdowns, unloads;
    for (const int index : c.stop) {
        const std::string who = "index=" + std::to_string(index) + " name=\"" + chain_names[c.load[index]] + "\"";
        shutdowns.push_back("shutdown: " + who + (c.shutdown ? " result=0" : " skipped"));
        unloads.push_back("unload: " + who + " result=ok");
    }
    EXPECT_EQ(lines_starting(run.output, "shutdown: "), shutdowns) << run.output;
    EXPECT_EQ(lines_starting(run.output, "unload: "), unloads) << run.output;
    if (!c.shutdown) {
        for (const std::string& line : lines_starting(run.output, "gone: "))
            EXPECT_NE(line.find(" result=yes "), std::string::npos) << run.output;
        EXPECT_EQ(lines_starting(run.output, "gone: ").size(), 3u) << run.output;
    }

    // Each module placed its hook and saw its part in the game's frames; when it stopped, the
    // hooks gave exactly what the modules still loaded add (its own included).
    const auto log = read_log_lines(folder);
    long loaded_sum = chain_deltas[0] + chain_deltas[1] + chain_deltas[2];
    for (const int index : c.stop) {
        const int m = c.load[index];
        const std::string p = std::string("[") + chain_names[m] + "] ";
        SCOPED_TRACE(chain_names[m]);
        EXPECT_TRUE(has_line(log, p + "placed: 0 ")) << run.output;
        EXPECT_TRUE(has_line(log, p + "effect: yes")) << run.output;
        const std::string sum = std::to_string(loaded_sum);
        EXPECT_TRUE(has_line(log, p + "stop chain: expected=" + sum + " got=" + sum)) << run.output;
        loaded_sum -= chain_deltas[m];
    }
    expect_the_game_is_its_own(run);
}

INSTANTIATE_TEST_SUITE_P(Orders, FunctionHookChain, ::testing::ValuesIn(chain_rows()),
                         [](const auto& info) { return chain_name(info.param); });
#if TW_TEST_OLDER_RUNTIME_ROWS
INSTANTIATE_TEST_SUITE_P(OlderRuntime, FunctionHookChain, ::testing::ValuesIn(older_runtime_rows()),
                         [](const auto& info) { return chain_name(info.param); });
#endif

// ---- two modules' groups ---------------------------------------------------------------------

struct group_chain_case {
    bool server;
    bool first_placed_stops_first;
    bool shutdown;
};

std::string group_chain_name(const group_chain_case& c) {
    return std::string(c.server ? "Server" : "Client") + (c.first_placed_stops_first ? "_FirstStopsFirst" : "_LastStopsFirst") +
           (c.shutdown ? "_Shutdown" : "_NoShutdown");
}

class FunctionHookGroupChain : public ::testing::TestWithParam<group_chain_case> {};

// Modules d and e each place a group (a function hook on the arithmetic function and a callback
// on the per-frame function) in one step: on the same two functions, chained.
TEST_P(FunctionHookGroupChain, EachModulesGroupChangesTheResultUntilItGoesAndTheGameEndsItsOwn) {
    const group_chain_case& c = GetParam();
    std::wstring command = c.server ? L"server64.exe" : L"tidewright64.exe";
    command += L" --ready-ms 30000 --run-ms 1000 --after-ms 500";
    if (!c.shutdown) command += L" --no-shutdown --gone-ms 20000";
    command += c.first_placed_stops_first ? L" --stop-order 0,1" : L" --stop-order 1,0";
    command += L" test_fh_d.dll test_fh_e.dll function_hook_probe.dll";
    const auto folder = fresh_folder("function_hook_group_chain_" + group_chain_name(c));
    const process_result run = run_in_folder(command, folder);
    ASSERT_TRUE(run.started);
    EXPECT_EQ(run.exit_code, 0u) << run.output;
    const char* const names[] = {"test_fh_d", "test_fh_e"};
    const long deltas[] = {1000, 20000};
    const int order[2] = {c.first_placed_stops_first ? 0 : 1, c.first_placed_stops_first ? 1 : 0};
    const auto log = read_log_lines(folder);
    long loaded_sum = deltas[0] + deltas[1];
    for (const int m : order) {
        const std::string p = std::string("[") + names[m] + "] ";
        SCOPED_TRACE(names[m]);
        EXPECT_TRUE(has_line(log, p + "placed: 0 ")) << run.output;
        EXPECT_TRUE(has_line(log, p + "effect: yes")) << run.output;
        EXPECT_TRUE(has_line(log, p + "frame callback: yes")) << run.output;
        const std::string sum = std::to_string(loaded_sum);
        EXPECT_TRUE(has_line(log, p + "stop chain: expected=" + sum + " got=" + sum)) << run.output;
        loaded_sum -= deltas[m];
    }
    expect_the_game_is_its_own(run);
}

std::vector<group_chain_case> group_chain_rows() {
    std::vector<group_chain_case> rows;
    for (const bool server : {false, true})
        for (const bool first : {true, false})
            for (const bool shutdown : {true, false}) rows.push_back({server, first, shutdown});
    return rows;
}

INSTANTIATE_TEST_SUITE_P(Orders, FunctionHookGroupChain, ::testing::ValuesIn(group_chain_rows()),
                         [](const auto& info) { return group_chain_name(info.param); });

// ---- single cases --------------------------------------------------------------------------

struct single_case {
    const char* name;                 // TW_TEST_FH_CASE
    std::vector<std::string> lines;   // what the mod logs, in order (after "loaded ...")
    int shutdown_result = 0;
};

const single_case single_cases[] = {
    {"skip", {"placed: 0 ", "effect: yes"}},
    {"throws", {"placed: 0 ", "effect: yes", "ERROR in function hook at 0x@: replacement failed",
                "after the throw: the game's own result"}},
    {"busy", {"placed: 0 ", "effect: yes", "WARNING: a callback is still running - unloading would be unsafe."}, 3},
    {"rip", {"placed: 0 ", "effect: yes", "direct call: 5555"}},
    {"return", {"placed: 0 ", "effect: yes", "direct call: 777"}},
    {"call", {"placed: 0 ", "effect: yes", "direct call: 0"}},
    {"ticks_thread", {"placed: 0 ", "effect: yes", "ticks on the mod's thread: 0"}},
    {"twice", {"placed: 0 ", "effect: yes", "refused: 2 a function hook of this mod is already at this location",
               "still: yes"}},
    {"stacked", {"placed: 0 ", "second: 0 ", "third: 0 ", "all three: yes", "first removed: 0 ", "the others: yes",
                 "second removed: 0 ", "the third: yes", "first again: 0 ", "on top: yes"}},
    {"not_code", {"refused: 4 the target is not code", "effect: none"}},
    {"object", {"placed: 0 ", "effect: yes", "scoped: 0 ", "scoped effect: yes", "after the scope: yes"}},
    {"group", {"refused: 4 the target is not code, entry 1", "effect: none", "placed: 0 ", "effect: yes",
               "frame callback: yes"}},
    {"import", {"refused: 2 the game does not import this function from this DLL", "placed: 0 ", "text: replaced",
                "effect: yes"}},
    {"game_function", {"game_function: the mapping's address", "misspelt: no game function of this name",
                       "game_address(0): null", "refused: 2 invalid target", "effect: none"}},
    {"not_a_call", {"refused: 2 the instruction at the call site is not a call rel32", "effect: none"}},
    {"not_a_start", {"refused: 2 the target is not the start of a function", "effect: none"}},
};

class FunctionHookCase : public ::testing::TestWithParam<std::tuple<single_case, bool>> {};

TEST_P(FunctionHookCase, ChangesTheGameWhilePlacedAndTheGameEndsItsOwn) {
    const auto& [c, server] = GetParam();
    const auto folder = fresh_folder(std::string("function_hook_case_") + c.name + (server ? "_server" : "_client"));
    const scoped_environment chosen(L"TW_TEST_FH_CASE", std::wstring(c.name, c.name + std::strlen(c.name)));
    std::wstring command = server ? L"server64.exe" : L"tidewright64.exe";
    // The held game thread (busy) comes back after 4 s: the frames after the unload go on then.
    // The mod checks on its worker thread while the run lasts (each check well under a second
    // unless the machine is very busy; shutdown waits 5 s more for the worker to end).
    command += c.shutdown_result == 3 ? L" --ready-ms 30000 --run-ms 3000 --after-ms 4000"
                                      : L" --ready-ms 30000 --run-ms 3000 --after-ms 500";
    command += L" test_fh_case.dll function_hook_probe.dll";
    const process_result run = run_in_folder(command, folder);
    ASSERT_TRUE(run.started);
    EXPECT_EQ(run.exit_code, 0u) << run.output;
    const std::string who = "index=0 name=\"test_fh_case\"";
    EXPECT_EQ(lines_starting(run.output, "shutdown: "),
              std::vector<std::string>{"shutdown: " + who + " result=" + std::to_string(c.shutdown_result)})
        << run.output;
    EXPECT_EQ(lines_starting(run.output, "unload: "),
              std::vector<std::string>{"unload: " + who + (c.shutdown_result == 3 ? " result=kept reason=unsafe" : " result=ok")})
        << run.output;

    // The mod's lines in order, with the hook's address where the runtime names it.
    std::vector<std::string> seen;
    for (const std::string& line : read_log_lines(folder)) {
        const std::string p = "[test_fh_case] ";
        if (line.rfind(p, 0) != 0 || line.rfind(p + "loaded", 0) == 0 || line.rfind(p + "unloaded", 0) == 0) continue;
        std::string text = line.substr(p.size());
        const auto at = text.find(" at 0x");
        if (at != std::string::npos) {
            const auto end = text.find(':', at);
            text = text.substr(0, at + 6) + "@" + text.substr(end);
        }
        seen.push_back(text);
    }
    EXPECT_EQ(seen, c.lines) << run.output;
    expect_the_game_is_its_own(run);
}

INSTANTIATE_TEST_SUITE_P(Cases, FunctionHookCase,
                         ::testing::Combine(::testing::ValuesIn(single_cases), ::testing::Bool()),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) ? "_Server" : "_Client");
                         });

} // namespace
