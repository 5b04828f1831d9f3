// The crash report in the stand-in game: test mods crash it, or come close, in one way each,
// each run as its own game process, once with the report and once with a build of the same
// mod without it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "crash_test_support.hpp"
#include "tests/lifecycle/module_test_support.hpp"

namespace {

using namespace module_test;
using namespace crash_test;

const std::string loaded = "loaded (game at 0x140000000, mapping 1.15.27 build 26998475)";

// One row per way of crashing, or of coming close: what the log and the crash file must say.
struct crash_case {
    const char* kind;
    bool reported;             // false: something handled the fault, the game ends as usual
    const char* exception;     // the first line's end
    const char* second;        // the line after it for the client ("" when none): access, what(), thrown type
    const char* server_second; // the same for the server
    const char* survived;      // a line the mod writes once the handled fault is behind it, or ""
    bool at_names_mod;         // the "At:" place lies in the mod (not in a throw or a handler)
    bool game_ends;            // under Wine a thread that overflows its stack ends and the game goes on
    const char* mod_state;     // what the mod's line says after its name
    bool through_stub;         // the crash passed a hook stub: the hooked location follows it
    // The game has a crash handler of its own that ends it at once (as games' crash reporters
    // do) instead of leaving the end to Wine's debugger, whose backtrace takes seconds.
    bool game_handler = false;
    unsigned hooked_offset = 0; // where in the per-frame function the hook is
};

constexpr const char* av = "unhandled exception 0xC0000005 (access violation)";
constexpr const char* null_access = "  Access: read at 0x0000000000000000";
constexpr const char* running = "state=0 running";
constexpr const char* its_thread_ended = "ended: its thread ended with this crash (its last status: state=0)";

const crash_case cases[] = {
    {"null_read", true, av, null_access, null_access, "", true, true, running, true},
    // A hook inside the function: past the stub the walk still finds the function's caller.
    {"null_read_mid_function", true, av, null_access, null_access, "", true, true, running, true, false, 1},
    {"code_write", true, av, "  Access: write at 0x00000001408DC720", "  Access: write at 0x00000001406F4540", "",
     true, true, its_thread_ended, false},
    {"recursion", true, "unhandled exception 0xC00000FD (stack overflow)", "", "", "", true, false,
     its_thread_ended, false},
    {"uncaught_throw", true, "unhandled exception 0x20474343 (C++ exception)", "  Thrown: std::runtime_error",
     "  Thrown: std::runtime_error", "", false, true, running, false},
    {"bad_write_ptr", false, "", "", "", "IsBadWritePtr: 1 1", false, false, "", false},
    {"bad_write_ptr_then_crash", true, av, null_access, null_access, "IsBadWritePtr: 1 1", true, true,
     its_thread_ended, false, true},
    {"late_handler", false, "", "", "", "late handler: 42", false, false, "", false},
    {"late_handler_then_crash", true, av, null_access, null_access, "late handler: 42", true, true,
     its_thread_ended, false, true},
    {"dllmain_fault", false, "", "", "", "DllMain fault: loaded 0", false, false, "", false},
    {"dllmain_fault_then_crash", true, av, null_access, null_access, "DllMain fault: loaded 0", true, true,
     its_thread_ended, false, true},
    {"loader_lock", true, av, null_access, null_access, "", true, true, its_thread_ended, false},
    {"heap_lock", true, av, null_access, null_access, "", true, true, its_thread_ended, false},
    {"abort", true, "abort() called", "", "", "", false, true, its_thread_ended, false},
    {"thread_throws", true, "terminate called after throwing an instance of 'std::runtime_error'",
     "  what(): nobody catches this", "  what(): nobody catches this", "", false, true, running, false},
};

std::wstring widen(const std::string& text) { return std::wstring(text.begin(), text.end()); }

std::vector<std::string> crash_files_in(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("tidewright_crash_", 0) == 0) names.push_back(name);
    }
    return names;
}

std::vector<std::string> file_lines(const std::filesystem::path& path) {
    std::vector<std::string> lines;
    std::string line;
    std::istringstream in(read_file(path));
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

class CrashReport : public ::testing::TestWithParam<std::tuple<crash_case, const wchar_t*>> {
protected:
    static void SetUpTestSuite() { turn_off_crash_dialog(); }
};

TEST_P(CrashReport, TheLogAndTheCrashFileSayWhatHappenedAndTheGameEndsAsWithoutIt) {
    const auto& [c, game] = GetParam();
    const std::string mod = std::string("crash_") + c.kind;
    const bool server = std::wstring(game) == L"server64.exe";
    const std::string tag = mod + (server ? "_server" : "_client");
    const bool lives = !c.reported || !c.game_ends;
    const std::wstring run_ms = lives ? L" --run-ms 3000 " : L" --run-ms 30000 ";

    if (c.game_handler) SetEnvironmentVariableW(L"TW_CRASH_GAME_HANDLER", L"1");
    const auto plain_folder = fresh_folder(tag + "_unreported");
    const auto plain = run_in_folder(game + run_ms + widen(mod) + L"_unreported.dll", plain_folder);
    const auto folder = fresh_folder(tag);
    const auto run = run_in_folder(game + run_ms + widen(mod) + L".dll", folder);
    ASSERT_TRUE(plain.started);
    ASSERT_TRUE(run.started);

    // The same end as without the report; a fault that something handled ends nothing.
    EXPECT_EQ(run.exit_code, plain.exit_code) << run.output << "\n---\n" << plain.output;
    EXPECT_EQ(lines_starting(run.output, "standin: end").empty(), !lives) << run.output;
    EXPECT_EQ(lines_starting(plain.output, "standin: end").empty(), !lives) << plain.output;
    if (!c.reported) {
        EXPECT_EQ(run.exit_code, 0u) << run.output;
    }
    const auto plain_log = read_log_lines(plain_folder);
    EXPECT_EQ(count_containing(plain_log, "ERROR in"), 0u);
    ASSERT_FALSE(plain_log.empty());
    EXPECT_EQ(plain_log[0], "[" + mod + "_unreported] " + loaded);

    const auto log = read_log_lines(folder);
    const std::string p = "[" + mod + "] ";
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log[0], p + loaded);
    if (*c.survived != '\0') {
        EXPECT_EQ(count_containing(log, p + c.survived), 1u) << ::testing::PrintToString(log);
        EXPECT_EQ(count_containing(plain_log, "[" + mod + "_unreported] " + c.survived), 1u);
    }
    if (!c.reported) {
        EXPECT_EQ(count_containing(log, "ERROR in"), 0u) << ::testing::PrintToString(log);
        EXPECT_EQ(log.back(), p + "unloaded (0 hooks removed)");
        EXPECT_TRUE(crash_files_in(folder).empty());
        return;
    }
    EXPECT_EQ(count_containing(log, "ERROR in"), 1u) << ::testing::PrintToString(log);
    const report r = find_report(log);
    ASSERT_GE(r.lines.size(), 7u) << ::testing::PrintToString(log);
    EXPECT_EQ(r.lines.back(), p + "  End of the crash report.");
    // The report ends the log, but for the shutdown's last line in a game that lived on.
    std::vector<std::string> after(log.begin() + static_cast<std::ptrdiff_t>(r.first + r.lines.size()), log.end());
    EXPECT_EQ(after, c.game_ends ? std::vector<std::string>{} : std::vector<std::string>{p + "unloaded (0 hooks removed)"});

    const std::string& first = r.lines[0];
    ASSERT_EQ(first.rfind(p + "ERROR in thread ", 0), 0u) << first;
    EXPECT_EQ(first.substr(first.find(": ") + 2), c.exception) << first;
    for (const auto& line : r.lines) EXPECT_EQ(line.rfind(p, 0), 0u) << line;
    const std::string second = server ? c.server_second : c.second;
    EXPECT_EQ(count_containing(r.lines, "]   Access: "), second.rfind("  Access: ", 0) == 0 ? 1u : 0u);
    if (!second.empty()) {
        EXPECT_EQ(r.lines[1], p + second);
    }
    EXPECT_EQ(count_containing(r.lines, p + "  Culprit: " + mod + ".dll (the first mod on the stack)"), 1u)
        << ::testing::PrintToString(r.lines);

    // The mod's DLL, at an offset inside its code.
    const code_range text = text_section(mod + ".dll");
    ASSERT_LT(text.start, text.end);
    const auto offsets = offsets_in(r, mod + ".dll", c.at_names_mod);
    EXPECT_TRUE(std::any_of(offsets.begin(), offsets.end(),
                            [&](std::uint64_t o) { return o >= text.start && o < text.end; }))
        << ::testing::PrintToString(r.lines);

    const std::string exe = server ? "server64.exe" : "tidewright64.exe";
    if (c.through_stub) {
        // Past the stub the walk goes on in the game: the hooked function, then its caller.
        char offset[16];
        std::snprintf(offset, sizeof offset, "+0x%X", (server ? 0x6F4540u : 0x8DC720u) + c.hooked_offset);
        const std::string hooked = exe + offset;
        const auto stub = std::find_if(r.lines.begin(), r.lines.end(), [&](const std::string& line) {
            return line.find(" hook stub for " + hooked + ", placed by " + mod + ".dll") != std::string::npos;
        });
        ASSERT_NE(stub, r.lines.end()) << ::testing::PrintToString(r.lines);
        ASSERT_LT(stub + 2, r.lines.end());
        EXPECT_EQ(stub[1], p + "    " + hooked + " (the hooked location)");
        EXPECT_NE(stub[2].find("    tidewright_game"), std::string::npos) << stub[2];
    }

    const std::string mod_line = p + "    " + mod + ".dll+0x0 \"" + mod + "\" " + c.mod_state;
    const auto modules = std::find(r.lines.begin(), r.lines.end(), p + "  Mod modules loaded: 1");
    ASSERT_NE(modules, r.lines.end()) << ::testing::PrintToString(r.lines);
    ASSERT_NE(modules + 1, r.lines.end());
    EXPECT_EQ(modules[1], mod_line);

    // The crash file: named in the log, beside it, the whole report and more.
    const auto named = std::find_if(r.lines.begin(), r.lines.end(), [&](const std::string& line) {
        return line.rfind(p + "  Crash file: ", 0) == 0;
    });
    ASSERT_NE(named, r.lines.end()) << ::testing::PrintToString(r.lines);
    const std::string name = named->substr(p.size() + 14, named->find(' ', p.size() + 14) - (p.size() + 14));
    EXPECT_TRUE(std::regex_match(name, std::regex("tidewright_crash_[0-9]{8}_[0-9]{6}_[0-9]+\\.txt"))) << name;
    EXPECT_EQ(*named, p + "  Crash file: " + name + " (beside this log)");
    EXPECT_EQ(crash_files_in(folder), std::vector<std::string>{name});
    const auto file = file_lines(folder / name);
    ASSERT_GE(file.size(), 20u);
    EXPECT_EQ(file[0], "Tidewright crash report");
    EXPECT_EQ(file[1].rfind("Process ", 0), 0u) << file[1];
    EXPECT_EQ(file[2], "Game: " + exe + " at 0x0000000140000000 time " + file[2].substr(file[2].find(" time ") + 6))
        << file[2];
    EXPECT_NE(file[2].find(", mapping 1.15.27 build 26998475: the game matches it"), std::string::npos) << file[2];
    // Every line of the log's report but the file's own name is in the file, in the same order.
    std::vector<std::string> in_file;
    for (const auto& line : r.lines)
        if (line != *named) in_file.push_back(line.substr(p.size()));
    std::size_t at = 0;
    for (const auto& line : file)
        if (at < in_file.size() && line == in_file[at]) ++at;
    EXPECT_EQ(at, in_file.size()) << ::testing::PrintToString(file);
    EXPECT_EQ(std::count(file.begin(), file.end(), "  Registers:"), 1);
    EXPECT_EQ(count_containing(file, "    RIP 0x"), 1u);
    EXPECT_EQ(count_containing(file, "    RSP 0x"), 1u);
    EXPECT_EQ(count_containing(file, "  Code at 0x"), 1u);
    const auto listed = std::find_if(file.begin(), file.end(),
                                     [](const std::string& line) { return line.rfind("  Modules loaded: ", 0) == 0; });
    ASSERT_NE(listed, file.end());
    const std::string module_line = "    0x[0-9A-F]{16} size 0x[0-9A-F]{8} time 0x[0-9A-F]{8} ";
    const auto listing = [&](const std::string& name) {
        return std::count_if(file.begin(), file.end(), [&](const std::string& line) {
            return std::regex_match(line, std::regex(module_line + name));
        });
    };
    EXPECT_EQ(listing(exe), 1);
    EXPECT_EQ(count_containing(file, "    0x0000000140000000 size 0x"), 1u);
    EXPECT_EQ(listing(mod + "\\.dll"), 1);
    EXPECT_EQ(listing("ntdll\\.dll"), 1);
    EXPECT_EQ(file.back(), "  End of the crash report.");
}

INSTANTIATE_TEST_SUITE_P(Kinds, CrashReport,
                         ::testing::Combine(::testing::ValuesIn(cases),
                                            ::testing::Values(L"tidewright64.exe", L"server64.exe")),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).kind) +
                                    (std::wstring(std::get<1>(info.param)) == L"server64.exe" ? "_server" : "_client");
                         });

TEST(CrashReportOnce, OneReportWithSeveralModulesNamingTheOneThatCrashed) {
    turn_off_crash_dialog();
    const auto folder = fresh_folder("crash_three_modules");
    const auto run = run_in_folder(L"tidewright64.exe --run-ms 30000 mrox_gly.dll crash_null_read.dll "
                                   L"crash_caught_throws.dll",
                                   folder);
    ASSERT_TRUE(run.started);
    EXPECT_TRUE(lines_starting(run.output, "standin: end").empty()) << run.output;
    const auto log = read_log_lines(folder);
    EXPECT_EQ(count_containing(log, "ERROR in"), 1u) << ::testing::PrintToString(log);
    const report r = find_report(log);
    ASSERT_FALSE(r.lines.empty());
    EXPECT_EQ(r.first + r.lines.size(), log.size()) << ::testing::PrintToString(log);
    const std::string p = r.lines[0].substr(0, r.lines[0].find("] ") + 2);
    EXPECT_TRUE(p == "[mrox_gly] " || p == "[crash_null_read] " || p == "[crash_caught_throws] ") << p;
    const code_range text = text_section("crash_null_read.dll");
    const auto offsets = offsets_in(r, "crash_null_read.dll", true);
    ASSERT_EQ(offsets.size(), 1u) << ::testing::PrintToString(r.lines);
    EXPECT_TRUE(offsets[0] >= text.start && offsets[0] < text.end);
    for (const char* m : {"mrox_gly", "crash_null_read", "crash_caught_throws"})
        EXPECT_EQ(count_containing(r.lines, std::string("    ") + m + ".dll+0x0 \"" + m + "\" state=0 "), 1u) << m;
    EXPECT_EQ(count_containing(r.lines, "]   Mod modules loaded: 3"), 1u);
}

TEST(CrashReportOnce, AModThatThrowsAndCatchesThousandsOfTimesGetsNoReport) {
    const auto folder = fresh_folder("crash_caught_throws");
    const auto run = run_in_folder(L"tidewright64.exe --run-ms 1000 crash_caught_throws.dll", folder);
    ASSERT_TRUE(run.started);
    EXPECT_EQ(run.exit_code, 0u) << run.output;
    EXPECT_EQ(lines_starting(run.output, "standin: end").size(), 1u) << run.output;
    const std::string p = "[crash_caught_throws] ";
    EXPECT_EQ(read_log_lines(folder),
              (std::vector<std::string>{p + loaded, p + "caught: 5000", p + "unloaded (0 hooks removed)"}));
}

} // namespace
