// Mod code that fails inside the game, a mod removing the per-frame hook the runtime's frame
// ticks ride on, and mods replacing the same game texts, each row in its own stand-in game
// process (client and server). The game must go on: frames after the last unload, exit code 0,
// its own code, texts and marks once every mod is gone, one log line per failing callback, and
// no callback run after the launcher's shutdown line of its module.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "tests/lifecycle/module_test_support.hpp"

namespace {

using namespace module_test;

struct game_case {
    const wchar_t* exe;
    bool server;
};

// A log line a mod must write, and how many times (0: the line must be absent).
struct expected_line {
    std::string mod;
    std::string text;
    int times = 1;
};

// The one "ERROR ..." line a mod's failing callback gives; tick ids are read from the mod's
// "failing tick id: N" line.
struct expected_error {
    std::string mod;
    std::string prefix; // "ERROR in hook callback at 0x" or "ERROR in tick callback "
    std::string what;
};

struct failing_row {
    std::string name;
    std::vector<std::string> mods; // in load order
    std::string stop_order;        // empty: reverse load order
    std::vector<expected_line> lines;
    std::vector<expected_error> errors;
    bool texts = false; // the mods replace texts 0.0, 1.1 and 2.2
};

std::string tagged(const std::string& mod, const std::string& text) { return "[" + mod + "] " + text; }

std::string all_lines(const std::vector<std::string>& lines) {
    std::string all;
    for (const auto& line : lines) all += line + "\n";
    return all;
}

int count(const std::vector<std::string>& lines, const std::string& line) {
    return static_cast<int>(std::count(lines.begin(), lines.end(), line));
}

// Every output line "late-run: name="M" ..." must come before the launcher's "shutdown: ...
// name="M" ..." line.
void expect_no_run_after_shutdown(const std::string& output) {
    std::set<std::string> shut_down;
    for (const std::string& line : lines_starting(output, "")) {
        const auto quoted = [&line]() -> std::string {
            const std::size_t at = line.find("name=\"");
            if (at == std::string::npos) return {};
            const std::size_t end = line.find('"', at + 6);
            return end == std::string::npos ? std::string() : line.substr(at + 6, end - at - 6);
        };
        if (line.rfind("shutdown: ", 0) == 0) shut_down.insert(quoted());
        if (line.rfind("late-run: ", 0) == 0) {
            EXPECT_EQ(shut_down.count(quoted()), 0u) << "a callback ran after its module's shutdown: " << line;
        }
    }
}

class FailingCode : public ::testing::TestWithParam<std::tuple<failing_row, game_case>> {};

TEST_P(FailingCode, TheGameGoesOnAndEndsWithItsOwnCodeAndTexts) {
    const failing_row& row = std::get<0>(GetParam());
    const game_case& game = std::get<1>(GetParam());
    const auto folder = fresh_folder("failing_" + row.name + (game.server ? "_server" : "_client"));
    std::wstring command = std::wstring(game.exe) + L" --ready-ms 60000 --run-ms 2500 --after-ms 1000";
    if (!row.stop_order.empty()) command += L" --stop-order " + std::wstring(row.stop_order.begin(), row.stop_order.end());
    for (const std::string& mod : row.mods) command += L" " + std::wstring(mod.begin(), mod.end()) + L".dll";
    const auto run = run_in_folder(command, folder, 180000);
    ASSERT_TRUE(run.started) << run.output;
    EXPECT_EQ(run.exit_code, 0u) << run.output;

    for (std::size_t i = 0; i < row.mods.size(); ++i) {
        const std::string index = "index=" + std::to_string(i) + " name=\"" + row.mods[i] + "\"";
        EXPECT_EQ(count(lines_starting(run.output, "shutdown: "), "shutdown: " + index + " result=0"), 1) << run.output;
        EXPECT_EQ(count(lines_starting(run.output, "unload: "), "unload: " + index + " result=ok"), 1) << run.output;
    }
    const auto after = lines_starting(run.output, "after_unload: ");
    ASSERT_EQ(after.size(), 1u) << run.output;
    EXPECT_EQ(after[0].rfind("after_unload: frames=0 ", 0), std::string::npos) << "no frame after the last unload";
    EXPECT_NE(after[0].find(" code=same texts=own marks=none"), std::string::npos) << after[0];
    expect_no_run_after_shutdown(run.output);

    const std::vector<std::string> log = read_log_lines(folder);
    for (const expected_line& line : row.lines)
        EXPECT_EQ(count(log, tagged(line.mod, line.text)), line.times) << tagged(line.mod, line.text) << "\n" << all_lines(log);
    if (row.texts) {
        for (const std::string& mod : row.mods) {
            for (const char* which : {"0.0", "1.1"})
                EXPECT_EQ(count(log, tagged(mod, std::string("replace ") + which + ": ok")), 1) << all_lines(log);
            const std::string third = game.server ? "replace 2.2: refused the game has no current text object"
                                                  : "replace 2.2: ok";
            EXPECT_EQ(count(log, tagged(mod, third)), 1) << all_lines(log);
        }
    }

    // Exactly the expected "ERROR" lines, each once.
    for (const std::string& mod : row.mods) {
        std::vector<std::string> errors;
        for (const std::string& line : log)
            if (line.rfind(tagged(mod, "ERROR"), 0) == 0) errors.push_back(line);
        std::vector<std::string> wanted;
        for (const expected_error& e : row.errors) {
            if (e.mod != mod) continue;
            std::string prefix = tagged(mod, e.prefix);
            if (e.prefix == "ERROR in tick callback ") {
                const std::string id_tag = tagged(mod, "failing tick id: ");
                const auto id = std::find_if(log.begin(), log.end(),
                                             [&](const std::string& l) { return l.rfind(id_tag, 0) == 0; });
                ASSERT_NE(id, log.end()) << all_lines(log);
                prefix += id->substr(id_tag.size());
            }
            wanted.push_back(prefix);
        }
        ASSERT_EQ(errors.size(), wanted.size()) << mod << "\n" << all_lines(log);
        for (std::size_t i = 0; i < wanted.size(); ++i) {
            EXPECT_EQ(errors[i].rfind(wanted[i], 0), 0u) << errors[i];
            const expected_error& e = *std::find_if(row.errors.begin(), row.errors.end(),
                                                   [&](const expected_error& x) { return x.mod == mod; });
            const std::string suffix = ": " + e.what;
            EXPECT_TRUE(errors[i].size() > suffix.size() &&
                        errors[i].compare(errors[i].size() - suffix.size(), suffix.size(), suffix) == 0)
                << errors[i];
        }
    }
}

const std::string failed = "the mod's callback failed";

std::vector<expected_line> failure_lines(const std::string& mod, bool ticks) {
    std::vector<expected_line> lines = {
        {mod, "failing callback runs: 3"},
        {mod, "other callback ran after the failure: yes"},
    };
    if (ticks)
        lines.push_back({mod, "start_ticks: ok"});
    else
        lines.insert(lines.end(), {{mod, "hook failing: 0"}, {mod, "hook counting: 0"}});
    return lines;
}

std::vector<failing_row> rows() {
    std::vector<failing_row> all = {
        {"hook_callback_throws_std_exception", {"robust_hook_throws_std"}, "",
         failure_lines("robust_hook_throws_std", false),
         {{"robust_hook_throws_std", "ERROR in hook callback at 0x", failed}}},
        {"hook_callback_throws_int", {"robust_hook_throws_int"}, "", failure_lines("robust_hook_throws_int", false),
         {{"robust_hook_throws_int", "ERROR in hook callback at 0x", "unknown exception"}}},
        {"frame_tick_callback_throws", {"robust_tick0_throws"}, "", failure_lines("robust_tick0_throws", true),
         {{"robust_tick0_throws", "ERROR in tick callback ", failed}}},
        {"background_tick_callback_throws", {"robust_tick1_throws"}, "", failure_lines("robust_tick1_throws", true),
         {{"robust_tick1_throws", "ERROR in tick callback ", failed}}},
        {"mod_removes_the_per_frame_hook",
         {"robust_unhook_frame"},
         "",
         {{"robust_unhook_frame", "start_ticks: ok"},
          {"robust_unhook_frame", "own hook: 0"},
          {"robust_unhook_frame", "remove_hook on the per-frame function: 0"},
          {"robust_unhook_frame", "start_ticks after remove_hook: ok"},
          {"robust_unhook_frame", "frame ticks after remove_hook: yes"},
          {"robust_unhook_frame", "own hook runs after remove_hook: none"}},
         {}},
    };
    // A failing hook callback beside two mods sharing texts, the failing one stopped first. (One
    // module per game location here: modules placing hooks at one location at the same moment
    // are a case of their own.)
    failing_row together{"failing_hook_beside_text_mods",
                         {"robust_hook_throws_std", "robust_text_a", "robust_text_b"},
                         "0,2,1",
                         failure_lines("robust_hook_throws_std", false),
                         {{"robust_hook_throws_std", "ERROR in hook callback at 0x", failed}},
                         false};
    for (const char* mod : {"robust_text_a", "robust_text_b"})
        for (const char* text : {"replace 0.0: ok", "replace 1.1: ok"}) together.lines.push_back({mod, text});
    all.push_back(together);

    // Texts replaced by two and three mods, the mods stopped in every order.
    all.push_back({"two_mods_texts_reverse_order", {"robust_text_a", "robust_text_b"}, "", {}, {}, true});
    all.push_back({"two_mods_texts_load_order", {"robust_text_a", "robust_text_b"}, "0,1", {}, {}, true});
    for (std::string order : {"0,1,2", "0,2,1", "1,0,2", "1,2,0", "2,0,1", "2,1,0"}) {
        std::string name = "three_mods_texts_order_" + order;
        std::replace(name.begin(), name.end(), ',', '_');
        all.push_back({name, {"robust_text_a", "robust_text_b", "robust_text_c"}, order, {}, {}, true});
    }
    return all;
}

std::string row_name(const ::testing::TestParamInfo<std::tuple<failing_row, game_case>>& info) {
    return std::get<0>(info.param).name + (std::get<1>(info.param).server ? "_server" : "_client");
}

INSTANTIATE_TEST_SUITE_P(Rows, FailingCode,
                         ::testing::Combine(::testing::ValuesIn(rows()),
                                            ::testing::Values(game_case{L"tidewright64.exe", false},
                                                              game_case{L"server64.exe", true})),
                         row_name);

} // namespace
