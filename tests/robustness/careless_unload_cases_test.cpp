// The game never loses a thread to an unload, whatever a launcher or a mod does: a hook
// callback or a frame tick still blocking when the launcher unloads without twmod_shutdown, a
// thread of the mod's own that never ends, loops on tw::mod::sleep, or is joined in tw_mod_stop
// (with and without shutdown), idle mods unloaded without shutdown, a hook in another mod's code
// that went first, and a tw_mod_stop that throws. Each row is its own stand-in game process,
// client and server: the game runs frames after the unload, its thread is alive at the end
// (the stand-in fails the run otherwise), it exits with 0, and its code is its own again.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "tests/robustness/report_reading.hpp"
#include "tests/standin/standin_process.hpp"

namespace {

using namespace tw::standin_test;
using robustness_test::figure;
using robustness_test::log_lines_without_time;

struct careless_case {
    std::string name;
    const wchar_t* exe;
    std::vector<std::wstring> dlls = {};      // DLL files of build/bin, in load order
    std::vector<std::wstring> options = {};   // launcher options
    std::vector<std::string> in_order = {};   // output lines that must appear, in this order
    std::vector<std::string> gone = {};       // DLLs that must be unmapped at the end
    std::vector<std::string> kept = {};       // DLLs that must still be mapped at the end
    std::vector<std::string> log_lines = {};  // log lines (without their time) that must appear
    std::vector<std::string> log_absent = {}; // log texts that must appear on no line
    std::vector<std::string> log_parts = {};  // texts one log line must all contain (empty: none)
    std::string after = " code=same texts=own marks=none";
};

void PrintTo(const careless_case& c, std::ostream* os) { *os << c.name; }

class careless_unload : public ::testing::TestWithParam<careless_case> {};

TEST_P(careless_unload, game_lives_on) {
    const careless_case& c = GetParam();
    temp_dir dir(L"careless");
    ASSERT_FALSE(dir.path().empty());
    std::vector<std::wstring> args = c.options;
    std::wstring watched;
    for (const std::wstring& dll : c.dlls) {
        args.push_back(bin_dir() + L"\\" + dll);
        watched += (watched.empty() ? L"" : L",") + dll;
    }
    args.push_back(bin_dir() + L"\\misbehave_probe.dll");
    const environment env = {{L"TMP", dir.path() + L"\\"}, {L"TEMP", dir.path() + L"\\"}, {L"TW_WATCH_MODULES", watched}};
    const run_result r = run_process(bin_dir() + L"\\" + c.exe, args, env, 120000);
    ASSERT_TRUE(r.started) << r.output;
    ASSERT_FALSE(r.timed_out) << r.output;
    const std::vector<std::string> lines = split_lines(r.output);

    // The stand-in itself fails a run whose game thread died or stopped running frames.
    EXPECT_EQ(r.exit_code, 0u) << r.output;
    EXPECT_EQ(lines_with_prefix(r.output, "standin: end exit=0 ").size(), 1u) << r.output;
    EXPECT_TRUE(lines_with_prefix(r.output, "standin: error").empty()) << r.output;
    const std::vector<std::string> after = lines_with_prefix(r.output, "after_unload: ");
    ASSERT_EQ(after.size(), 1u) << r.output;
    EXPECT_GT(figure(after[0], "frames"), 0) << after[0];
    EXPECT_NE(after[0].find(c.after), std::string::npos) << r.output;

    EXPECT_TRUE(contains_in_order(lines, c.in_order)) << r.output;
    for (const std::string& dll : c.gone)
        EXPECT_NE(std::find(lines.begin(), lines.end(), "module: " + dll + " mapped=no"), lines.end()) << dll << "\n" << r.output;
    for (const std::string& dll : c.kept)
        EXPECT_NE(std::find(lines.begin(), lines.end(), "module: " + dll + " mapped=yes"), lines.end()) << dll << "\n" << r.output;

    const std::string log_text = read_text_file(dir.file(L"tidewright_mods.log"));
    const std::vector<std::string> log = log_lines_without_time(log_text);
    for (const std::string& wanted : c.log_lines)
        EXPECT_NE(std::find(log.begin(), log.end(), wanted), log.end()) << wanted << "\n" << log_text;
    for (const std::string& text : c.log_absent)
        EXPECT_EQ(log_text.find(text), std::string::npos) << text << "\n" << log_text;
    if (!c.log_parts.empty()) {
        const bool found = std::any_of(log.begin(), log.end(), [&](const std::string& line) {
            return std::all_of(c.log_parts.begin(), c.log_parts.end(),
                               [&](const std::string& part) { return line.find(part) != std::string::npos; });
        });
        EXPECT_TRUE(found) << log_text;
    }
}

std::string mod_of(const std::string& variant) { return "test_careless_" + variant + "_mod"; }
std::wstring dll_of(const std::string& variant) {
    const std::string name = mod_of(variant) + ".dll";
    return std::wstring(name.begin(), name.end());
}
std::string who(std::size_t index, const std::string& mod) {
    return "index=" + std::to_string(index) + " name=\"" + mod + "\"";
}
std::string event(const std::string& variant, const char* what) { return "mod-event: " + mod_of(variant) + " " + what; }
std::string logged(const std::string& mod, const std::string& text) { return "[" + mod + "] " + text; }

const std::string callback_warning = "WARNING: a callback is still running - unloading would be unsafe.";
const std::string thread_warning = "WARNING: a thread of the mod is still running - unloading would be unsafe.";
const std::string released_line = "unloaded without twmod_shutdown: stopping the mod";

// Every module has published its status before the run time counts (a busy machine may take
// seconds to check the game); then 1.5 s for the mod to get busy.
std::vector<std::wstring> options(bool shutdown, const wchar_t* after_ms) {
    std::vector<std::wstring> out = {L"--ready-ms", L"60000", L"--run-ms", L"1500", L"--after-ms", after_ms};
    if (!shutdown) out.push_back(L"--no-shutdown");
    return out;
}

std::vector<std::wstring> with_stop_order(std::vector<std::wstring> options) {
    options.insert(options.end(), {L"--stop-order", L"1,0"});
    return options;
}

std::vector<careless_case> cases() {
    std::vector<careless_case> out;
    for (const wchar_t* exe : {L"tidewright64.exe", L"server64.exe"}) {
        const std::string tail = exe[0] == L's' ? "_server" : "";
        // A callback or a frame tick busy at an unload without shutdown: the module holds
        // itself; its release watch stops it, waits for the callback, and the module goes. One
        // that still runs after the 2 s wait keeps the module loaded, and returns into it.
        for (const char* kind : {"callback", "tick"}) {
            const std::string fast = std::string(kind) + "_300ms", slow = std::string(kind) + "_3s";
            // The callback's hook counts; the frame ticks' on the per-frame function goes with
            // the tick channels and is not the mod's.
            const std::string removed =
                std::string(kind) == "tick" ? "unloaded (0 hooks removed)" : "unloaded (1 hooks removed)";
            out.push_back({std::string(kind) + "_blocking_300ms_unloaded_without_shutdown" + tail, exe, {dll_of(fast)},
                           options(false, L"3000"),
                           {event(fast, "busy"), "shutdown: " + who(0, mod_of(fast)) + " skipped",
                            "unload: " + who(0, mod_of(fast)) + " result=ok"},
                           {mod_of(fast) + ".dll"}, {},
                           {logged(mod_of(fast), released_line), logged(mod_of(fast), removed)},
                           {"WARNING"}});
            out.push_back({std::string(kind) + "_blocking_3s_unloaded_without_shutdown" + tail, exe, {dll_of(slow)},
                           options(false, L"5000"),
                           {event(slow, "busy"), "shutdown: " + who(0, mod_of(slow)) + " skipped",
                            "unload: " + who(0, mod_of(slow)) + " result=ok"},
                           {}, {mod_of(slow) + ".dll"},
                           {logged(mod_of(slow), released_line), logged(mod_of(slow), callback_warning),
                            logged(mod_of(slow), removed)}});
        }
        // A thread of the mod that never ends: shutdown says 3 with the thread warning and the
        // module stays, with or without shutdown.
        out.push_back({"thread_never_ends_with_shutdown" + tail, exe, {dll_of("thread_endless")},
                       options(true, L"1000"),
                       {event("thread_endless", "busy"), event("thread_endless", "stop"),
                        "shutdown: " + who(0, mod_of("thread_endless")) + " result=3",
                        "unload: " + who(0, mod_of("thread_endless")) + " result=kept reason=unsafe"},
                       {}, {mod_of("thread_endless") + ".dll"},
                       {logged(mod_of("thread_endless"), thread_warning)}});
        out.push_back({"thread_never_ends_without_shutdown" + tail, exe, {dll_of("thread_endless")},
                       options(false, L"2000"),
                       {event("thread_endless", "busy"), "unload: " + who(0, mod_of("thread_endless")) + " result=ok",
                        event("thread_endless", "stop")},
                       {}, {mod_of("thread_endless") + ".dll"},
                       {logged(mod_of("thread_endless"), released_line), logged(mod_of("thread_endless"), thread_warning)}});
        // Threads that end when told: the module goes, with or without shutdown.
        for (const bool shutdown : {true, false}) {
            const std::string how = shutdown ? "_with_shutdown" : "_without_shutdown";
            const std::string sleeps = mod_of("thread_sleeps"), joined = mod_of("thread_joined");
            const std::string sleeps_unload = "unload: " + who(0, sleeps) + " result=ok";
            const std::string joined_unload = "unload: " + who(0, joined) + " result=ok";
            // With shutdown the thread ends before it returns; without, once the watch has seen
            // the unload.
            std::vector<std::string> sleeps_order = {event("thread_sleeps", "busy")};
            std::vector<std::string> joined_order = {event("thread_joined", "busy")};
            if (shutdown) {
                sleeps_order.insert(sleeps_order.end(), {event("thread_sleeps", "thread-end"),
                                                         "shutdown: " + who(0, sleeps) + " result=0", sleeps_unload});
                joined_order.insert(joined_order.end(), {event("thread_joined", "stop"), event("thread_joined", "joined"),
                                                         "shutdown: " + who(0, joined) + " result=0", joined_unload});
            } else {
                sleeps_order.insert(sleeps_order.end(), {sleeps_unload, event("thread_sleeps", "thread-end")});
                joined_order.insert(joined_order.end(),
                                    {joined_unload, event("thread_joined", "stop"), event("thread_joined", "joined")});
            }
            out.push_back({"thread_looping_on_sleep" + how + tail, exe, {dll_of("thread_sleeps")},
                           options(shutdown, L"2000"), sleeps_order, {sleeps + ".dll"}, {},
                           {logged(sleeps, "unloaded (0 hooks removed)")}, {"WARNING"}});
            out.push_back({"thread_joined_in_stop" + how + tail, exe, {dll_of("thread_joined")},
                           options(shutdown, L"2000"), joined_order, {joined + ".dll"}, {},
                           {logged(joined, "unloaded (0 hooks removed)")}, {"WARNING"}});
        }
        // Idle mods that used hooks, ticks, background work, texts and marks: gone a moment after
        // an unload without shutdown, the game's own again.
        out.push_back({"idle_example_mod_unloaded_without_shutdown" + tail, exe, {L"example_mod.dll"},
                       options(false, L"2000"),
                       {"shutdown: " + who(0, "example_mod") + " skipped", "unload: " + who(0, "example_mod") + " result=ok"},
                       {"example_mod.dll"}, {},
                       {logged("example_mod", released_line), logged("example_mod", "unloaded (1 hooks removed)")},
                       {"WARNING"}});
        out.push_back({"idle_features_mod_unloaded_without_shutdown" + tail, exe, {L"test_features_mod.dll"},
                       options(false, L"2000"),
                       {"shutdown: " + who(0, "test_features_mod") + " skipped",
                        "unload: " + who(0, "test_features_mod") + " result=ok"},
                       {"test_features_mod.dll"}, {},
                       {logged("test_features_mod", released_line)}, {"WARNING"}});
        // tw_mod_stop throwing: the line names what it threw, as the tw_mod_start one does.
        out.push_back({"stop_throws" + tail, exe, {dll_of("stop_throws")}, options(true, L"1000"),
                       {event("stop_throws", "stop"), "shutdown: " + who(0, mod_of("stop_throws")) + " result=0"},
                       {mod_of("stop_throws") + ".dll"}, {},
                       {logged(mod_of("stop_throws"), "ERROR in tw_mod_stop(): the stop failed on purpose")}});
        // A hook in another mod's code, which went first: dropped with a warning.
        out.push_back({"hook_in_a_mod_unloaded_first" + tail, exe, {dll_of("hook_other"), dll_of("hook_target")},
                       with_stop_order(options(true, L"1000")),
                       {event("hook_other", "hooked-other"), "unload: " + who(1, mod_of("hook_target")) + " result=ok",
                        "shutdown: " + who(0, mod_of("hook_other")) + " result=0",
                        "unload: " + who(0, mod_of("hook_other")) + " result=ok"},
                       {mod_of("hook_other") + ".dll", mod_of("hook_target") + ".dll"}, {},
                       {logged(mod_of("hook_other"), "unloaded (0 hooks removed)")}, {},
                       {"[" + mod_of("hook_other") + "] WARNING: the hook at 0x",
                        " is dropped: the code it patched is gone (unloaded before this mod)"}});
        // Another hooking library's detour on top of the mod's hook, left there: the mod's stub
        // stays for good after its unload (the detour's trampoline jumps into it), counted in
        // one line, and the game runs through the detour and that stub on.
        out.push_back({"foreign_detour_on_top" + tail, exe, {dll_of("foreign_on_top")}, options(true, L"1000"),
                       {event("foreign_on_top", "foreign-on-top"),
                        "shutdown: " + who(0, mod_of("foreign_on_top")) + " result=0",
                        "unload: " + who(0, mod_of("foreign_on_top")) + " result=ok"},
                       {mod_of("foreign_on_top") + ".dll"}, {},
                       {logged(mod_of("foreign_on_top"),
                               "WARNING: 1 hook stub(s) stay in memory after the unload: another hooking library's "
                               "detour may jump into them"),
                        logged(mod_of("foreign_on_top"), "unloaded (1 hooks removed)")},
                       {}, {}, " texts=own marks=none"});
    }
    return out;
}

INSTANTIATE_TEST_SUITE_P(rows, careless_unload, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<careless_case>& info) { return info.param.name; });

} // namespace
