// A mod never takes the game down: mods whose code still runs when the launcher unloads them
// (a start that never ends, a callback or a background task still running, an unload without
// twmod_shutdown), shutdown racing the game check or a second shutdown, the process ending
// without shutdown, and Ctrl+C once shutdown has left a module in place. Each row is its own
// stand-in game process; the game must keep running its frames after the last unload and end
// with exit code 0.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/robustness/report_reading.hpp"
#include "tests/standin/standin_process.hpp"

namespace {

using namespace tw::standin_test;
using robustness_test::figure;
using robustness_test::log_lines_without_time;

struct unload_case {
    std::string name;
    const wchar_t* exe;
    std::vector<std::wstring> mods;     // test mod names, in load order (index = position)
    std::vector<std::wstring> options;  // launcher options
    environment env;                    // besides TMP and TEMP
    std::vector<std::string> in_order;  // output lines that must appear, in this order
    std::vector<std::string> absent;    // output line beginnings that must not appear
    std::vector<std::string> log_lines; // log lines (without their time) that must appear
    bool game_own_after = true;         // after_unload: code=same texts=own marks=none
    bool tasks_may_outlive = false;     // a background task that never returns is the case
    bool ctrl_c_ends = false;           // a Ctrl+C is delivered with no handler left
    // A second twmod_shutdown made while the first runs (TW_SECOND_SHUTDOWN): its result and
    // the least time it must have waited for the first; -1: none made.
    int second_result = -1;
    long long second_min_wait_ms = 0;
    std::vector<std::string> present;   // output lines that must appear, in any order
};

std::string narrow(const std::wstring& w) { return utf8(w); }

std::string who(std::size_t index, const std::wstring& mod) {
    return "index=" + std::to_string(index) + " name=\"test_" + narrow(mod) + "_mod\"";
}

void PrintTo(const unload_case& c, std::ostream* os) { *os << c.name; }

class unload_cases : public ::testing::TestWithParam<unload_case> {};

TEST_P(unload_cases, the_game_lives_on_and_is_its_own_again) {
    const unload_case& c = GetParam();
    temp_dir dir(L"unload_case");
    ASSERT_FALSE(dir.path().empty());
    std::vector<std::wstring> args = c.options;
    for (const std::wstring& mod : c.mods) args.push_back(bin_dir() + L"\\test_" + mod + L"_mod.dll");
    args.push_back(bin_dir() + L"\\misbehave_probe.dll");
    environment env = c.env;
    env.emplace_back(L"TMP", dir.path() + L"\\");
    env.emplace_back(L"TEMP", dir.path() + L"\\");
    const run_result r = run_process(bin_dir() + L"\\" + c.exe, args, env, 120000);
    ASSERT_TRUE(r.started) << r.output;
    ASSERT_FALSE(r.timed_out) << r.output;
    const std::vector<std::string> lines = split_lines(r.output);

    if (c.ctrl_c_ends) {
        // Nothing of the module handles it once its code is gone: the platform ends the game.
        EXPECT_TRUE(lines_with_prefix(r.output, "ctrl_c: survived").empty()) << r.output;
        EXPECT_TRUE(lines_with_prefix(r.output, "standin: end ").empty()) << r.output;
    } else {
        EXPECT_EQ(r.exit_code, 0u) << r.output;
        EXPECT_EQ(lines_with_prefix(r.output, "standin: end exit=0 ").size(), 1u) << r.output;
        const std::vector<std::string> after = lines_with_prefix(r.output, "after_unload: ");
        ASSERT_EQ(after.size(), 1u) << r.output;
        EXPECT_GT(figure(after[0], "frames"), 0) << after[0];
        if (c.game_own_after) {
            EXPECT_NE(after[0].find(" code=same texts=own marks=none"), std::string::npos) << r.output;
        }
    }
    EXPECT_TRUE(contains_in_order(lines, c.in_order)) << r.output;
    for (const std::string& line : c.present)
        EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line << "\n" << r.output;
    for (const std::string& prefix : c.absent)
        EXPECT_TRUE(lines_with_prefix(r.output, prefix).empty()) << prefix << "\n" << r.output;

    // No callback of a module runs once its shutdown has returned.
    for (std::size_t i = 0; i < c.mods.size(); ++i) {
        const std::string mod = "test_" + narrow(c.mods[i]) + "_mod";
        const auto shutdown = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) {
            return l.rfind("shutdown: " + who(i, c.mods[i]) + " result=", 0) == 0;
        });
        if (shutdown == lines.end()) continue;
        for (auto it = shutdown; it != lines.end(); ++it) {
            EXPECT_NE(*it, "mod-event: " + mod + " callback-after-stop") << r.output;
            if (!c.tasks_may_outlive) {
                EXPECT_NE(*it, "mod-event: " + mod + " task-after-stop") << r.output;
            }
        }
    }

    if (c.second_result >= 0) {
        const std::vector<std::string> second = lines_with_prefix(r.output, "second_shutdown: ");
        ASSERT_EQ(second.size(), 1u) << r.output;
        EXPECT_EQ(figure(second[0], "result"), c.second_result) << second[0];
        EXPECT_GE(figure(second[0], "waited_ms"), c.second_min_wait_ms) << second[0];
        // A call after the first has ended gives the same answer: never a "clean" that invites an unload.
        EXPECT_EQ(lines_with_prefix(r.output, "third_shutdown: "),
                  std::vector<std::string>{"third_shutdown: result=" + std::to_string(c.second_result)});
    }

    const std::vector<std::string> log = log_lines_without_time(read_text_file(dir.file(L"tidewright_mods.log")));
    for (const std::string& wanted : c.log_lines)
        EXPECT_NE(std::find(log.begin(), log.end(), wanted), log.end()) << wanted << "\n" << read_text_file(dir.file(L"tidewright_mods.log"));
}

std::string shutdown_line(std::size_t index, const wchar_t* mod, int result) {
    return "shutdown: " + who(index, mod) + " result=" + std::to_string(result);
}
std::string unload_ok(std::size_t index, const wchar_t* mod) { return "unload: " + who(index, mod) + " result=ok"; }
std::string event(const wchar_t* mod, const char* what) {
    return "mod-event: test_" + narrow(mod) + "_mod " + what;
}
std::string logged(const wchar_t* mod, const char* text) { return "[test_" + narrow(mod) + "_mod] " + text; }

const char start_warning[] = "WARNING: tw_mod_start() does not end (5 s) - does the loop check tw::mod::sleep()?";
const char task_warning[] = "WARNING: a background task does not end (5 s) - does it return in time?";
const char callback_warning[] = "WARNING: a callback is still running - unloading would be unsafe.";

// The launcher gives every module 2 s before it stops it: time to pass the game check and
// start on a busy machine, so the misbehaviour is under way when the stop comes.
const std::vector<std::wstring> careless = {L"--unload-always", L"--run-ms", L"2000", L"--after-ms", L"1000"};

std::vector<unload_case> cases() {
    std::vector<unload_case> out;
    for (const wchar_t* exe : {L"tidewright64.exe", L"server64.exe"}) {
        const std::string tail = exe[0] == L's' ? "_server" : "";
        // Result 2, unloaded anyway: the worker still runs tw_mod_start in mapped code.
        out.push_back({"start_never_ends_then_unloaded" + tail, exe, {L"endless_start"}, careless, {},
                       {event(L"endless_start", "start"), event(L"endless_start", "stop"),
                        shutdown_line(0, L"endless_start", 2), unload_ok(0, L"endless_start")},
                       {}, {logged(L"endless_start", start_warning)}});
        // Result 3, unloaded anyway: the callback returns into code that stays mapped.
        out.push_back({"callback_still_running_then_unloaded" + tail, exe, {L"stuck_callback"},
                       {L"--unload-always", L"--run-ms", L"2000", L"--after-ms", L"4000"}, {},
                       {event(L"stuck_callback", "stop"), event(L"stuck_callback", "callback-after-stop"),
                        shutdown_line(0, L"stuck_callback", 3), unload_ok(0, L"stuck_callback")},
                       {}, {logged(L"stuck_callback", callback_warning)}});
        // Unloaded without shutdown while the worker checks the game: it goes on, starts the mod
        // in code that stays mapped, and the module goes (hooks and all) when the worker ends.
        out.push_back({"unloaded_without_shutdown_while_checking" + tail, exe, {L"slow_check"},
                       {L"--no-shutdown", L"--run-ms", L"200", L"--after-ms", L"4000"}, {},
                       {"shutdown: " + who(0, L"slow_check") + " skipped", unload_ok(0, L"slow_check"),
                        event(L"slow_check", "check-game"), event(L"slow_check", "start")},
                       {}, {}});
        // Unloaded without shutdown while tw_mod_start runs.
        // (The mod runs 4 s; the launcher gives it 2.5 s, time enough to pass the game check
        // on a busy machine, and looks 6 s after the unload.)
        out.push_back({"unloaded_without_shutdown_while_starting" + tail, exe, {L"busy_start"},
                       {L"--no-shutdown", L"--run-ms", L"2500", L"--after-ms", L"6000"}, {},
                       {event(L"busy_start", "start"), unload_ok(0, L"busy_start")}, {}, {}});
        // Unloaded without shutdown while a background task runs: the module's release watch
        // shuts it down, whose wait for the task (up to 5 s) may still run when the launcher
        // looks, so only the game's safety is checked here (careless_unload rows check the rest).
        out.push_back({"unloaded_without_shutdown_while_a_task_runs" + tail, exe, {L"long_task"},
                       {L"--no-shutdown", L"--run-ms", L"2500", L"--after-ms", L"2000"}, {},
                       {event(L"long_task", "task-start"), unload_ok(0, L"long_task")}, {}, {}, false});
        // A background task that never returns: bounded wait, result 2, and the module stays.
        out.push_back({"background_task_never_returns" + tail, exe, {L"endless_task"}, careless, {},
                       {event(L"endless_task", "task-start"), event(L"endless_task", "stop"),
                        shutdown_line(0, L"endless_task", 2), unload_ok(0, L"endless_task")},
                       {}, {logged(L"endless_task", task_warning)}, true, true});
        // Shutdown while the worker is still checking the game: the mod never starts.
        out.push_back({"shutdown_while_checking" + tail, exe, {L"very_slow_check"},
                       {L"--unload-always", L"--run-ms", L"100", L"--after-ms", L"4000"}, {},
                       {shutdown_line(0, L"very_slow_check", 2), unload_ok(0, L"very_slow_check"),
                        event(L"very_slow_check", "check-game")},
                       {event(L"very_slow_check", "start"), "status: " + who(0, L"very_slow_check") + " state=0"},
                       {logged(L"very_slow_check", start_warning)}});
        // A second shutdown while the first waits for a callback: it waits and gives the first's result.
        out.push_back({"second_shutdown_while_the_first_waits_for_a_callback" + tail, exe, {L"stuck_callback"},
                       {L"--run-ms", L"2000", L"--after-ms", L"4000"},
                       {{L"TW_SECOND_SHUTDOWN", L"test_stuck_callback_mod.dll"}},
                       {shutdown_line(0, L"stuck_callback", 3),
                        "unload: " + who(0, L"stuck_callback") + " result=kept reason=unsafe"},
                       {}, {}});
        out.back().in_order.insert(out.back().in_order.begin(), event(L"stuck_callback", "stop"));
        out.back().second_result = 3;
        out.back().second_min_wait_ms = 1000; // the first still waits up to 2 s for the callback
        // The process ends without shutdown while the mod keeps taking the hook lock.
        out.push_back({"process_exit_without_shutdown" + tail, exe, {L"hook_hammer"},
                       {L"--no-shutdown", L"--no-unload", L"--run-ms", L"2000", L"--after-ms", L"200"}, {},
                       {event(L"hook_hammer", "start"), "unload: " + who(0, L"hook_hammer") + " result=kept"},
                       {}, {}, false});
    }
    out.push_back({"second_shutdown_while_the_first_waits_for_the_start", L"tidewright64.exe", {L"endless_start"},
                   careless, {{L"TW_SECOND_SHUTDOWN", L"test_endless_start_mod.dll"}},
                   {event(L"endless_start", "stop"), shutdown_line(0, L"endless_start", 2)}, {}, {}});
    out.back().second_result = 2;
    out.push_back({"process_exit_without_shutdown_old_entry_and_two_modules", L"tidewright64.exe",
                   {L"hook_hammer", L"hook_hammer_old_entry"},
                   {L"--no-shutdown", L"--no-unload", L"--run-ms", L"2000", L"--after-ms", L"200"}, {},
                   {}, {}, {}, false});
    out.back().present = {event(L"hook_hammer", "start"), event(L"hook_hammer_old_entry", "start")};
    // twmod_shutdown called from inside the running shutdown (from tw_mod_stop): it cannot wait
    // for itself and answers 3 (this very stack runs the module's code); the outer one goes on.
    out.push_back({"shutdown_called_from_tw_mod_stop", L"tidewright64.exe", {L"shutdown_from_stop"}, careless, {},
                   {event(L"shutdown_from_stop", "stop"), event(L"shutdown_from_stop", "nested-shutdown result=3"),
                    shutdown_line(0, L"shutdown_from_stop", 0), unload_ok(0, L"shutdown_from_stop")},
                   {}, {}});
    // Several misbehaving modules at once, stopped in reverse order, all unloaded anyway. Their
    // workers hook the per-frame function in no fixed order, so reverse load order need not be
    // reverse hook order: the code check is left to the hook tests.
    out.push_back({"several_misbehaving_modules_at_once", L"tidewright64.exe",
                   {L"endless_start", L"endless_task", L"well_behaved"},
                   {L"--unload-always", L"--run-ms", L"2000", L"--after-ms", L"1000"}, {},
                   {shutdown_line(2, L"well_behaved", 0), unload_ok(2, L"well_behaved"),
                    shutdown_line(1, L"endless_task", 2), unload_ok(1, L"endless_task"),
                    shutdown_line(0, L"endless_start", 2), unload_ok(0, L"endless_start")},
                   {}, {}, false, true});
    // Ctrl+C in the console once shutdown left the module mapped: its handler is still there.
    out.push_back({"ctrl_c_after_result_2", L"tidewright64.exe", {L"endless_start"}, careless, {{L"TW_CTRL_C", L"1"}},
                   {shutdown_line(0, L"endless_start", 2), unload_ok(0, L"endless_start"), "ctrl_c: survived"}, {}, {}});
    out.push_back({"ctrl_c_after_result_3_kept", L"tidewright64.exe", {L"stuck_callback"},
                   {L"--run-ms", L"2000", L"--after-ms", L"4000"}, {{L"TW_CTRL_C", L"1"}},
                   {shutdown_line(0, L"stuck_callback", 3), "ctrl_c: survived"}, {}, {}});
    // The handler goes with the code: after a clean unload nothing of the module handles it.
    out.push_back({"ctrl_c_after_a_clean_unload", L"tidewright64.exe", {L"well_behaved"},
                   {L"--run-ms", L"2000", L"--after-ms", L"200"}, {{L"TW_CTRL_C", L"1"}},
                   {shutdown_line(0, L"well_behaved", 0), unload_ok(0, L"well_behaved")}, {}, {}, true, false, true});
    return out;
}

INSTANTIATE_TEST_SUITE_P(rows, unload_cases, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<unload_case>& info) { return info.param.name; });

} // namespace
