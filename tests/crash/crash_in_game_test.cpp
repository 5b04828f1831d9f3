// The crash report in the stand-in game: test mods crash it in four ways, each run as its own
// game process, once with the report and once with a build of the same mod without it.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "crash_test_support.hpp"
#include "tests/lifecycle/module_test_support.hpp"

namespace {

using namespace module_test;
using namespace crash_test;

const std::string loaded = "loaded (game at 0x140000000, mapping 1.15.27 build 26998475)";

struct crash_case {
    const char* kind;
    const char* exception; // the first line's end
    const char* access;    // the access line for the client, or "" when there is none
    const char* server_access;
    bool at_names_mod; // the faulting instruction itself lies in the mod (not in a throw)
    bool game_ends;    // under Wine a thread that overflows its stack ends and the game goes on
};

const crash_case cases[] = {
    {"null_read", "unhandled exception 0xC0000005 (access violation)", "  Access: read at 0x0000000000000000",
     "  Access: read at 0x0000000000000000", true, true},
    {"code_write", "unhandled exception 0xC0000005 (access violation)", "  Access: write at 0x00000001408DC720",
     "  Access: write at 0x00000001406F4540", true, true},
    {"recursion", "unhandled exception 0xC00000FD (stack overflow)", "", "", true, false},
    {"uncaught_throw", "unhandled exception 0x20474343 (C++ exception)", "", "", false, true},
};

std::wstring widen(const std::string& text) { return std::wstring(text.begin(), text.end()); }

class CrashReport : public ::testing::TestWithParam<std::tuple<crash_case, const wchar_t*>> {
protected:
    static void SetUpTestSuite() { turn_off_crash_dialog(); }
};

TEST_P(CrashReport, TheLogEndsWithTheReportAndTheGameEndsAsWithoutIt) {
    const auto& [c, game] = GetParam();
    const std::string mod = std::string("crash_") + c.kind;
    const bool server = std::wstring(game) == L"server64.exe";
    const std::string tag = mod + (server ? "_server" : "_client");
    const std::wstring run_ms = c.game_ends ? L" --run-ms 30000 " : L" --run-ms 3000 ";

    const auto plain_folder = fresh_folder(tag + "_unreported");
    const auto plain = run_in_folder(game + run_ms + widen(mod) + L"_unreported.dll", plain_folder);
    const auto folder = fresh_folder(tag);
    const auto run = run_in_folder(game + run_ms + widen(mod) + L".dll", folder);
    ASSERT_TRUE(plain.started);
    ASSERT_TRUE(run.started);

    // The same end as without the report.
    EXPECT_EQ(run.exit_code, plain.exit_code) << run.output << "\n---\n" << plain.output;
    EXPECT_EQ(lines_starting(run.output, "standin: end").empty(), c.game_ends) << run.output;
    EXPECT_EQ(lines_starting(plain.output, "standin: end").empty(), c.game_ends) << plain.output;
    const auto plain_log = read_log_lines(plain_folder);
    EXPECT_EQ(count_containing(plain_log, "ERROR in"), 0u);
    ASSERT_FALSE(plain_log.empty());
    EXPECT_EQ(plain_log[0], "[" + mod + "_unreported] " + loaded);

    const auto log = read_log_lines(folder);
    const std::string p = "[" + mod + "] ";
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log[0], p + loaded);
    EXPECT_EQ(count_containing(log, "ERROR in"), 1u);
    const report r = find_report(log);
    ASSERT_GE(r.lines.size(), 6u) << ::testing::PrintToString(log);
    EXPECT_EQ(r.lines.back(), p + "  End of the crash report.");
    // The report ends the log, but for the shutdown's last line in a game that lived on.
    std::vector<std::string> after(log.begin() + static_cast<std::ptrdiff_t>(r.first + r.lines.size()), log.end());
    EXPECT_EQ(after, c.game_ends ? std::vector<std::string>{} : std::vector<std::string>{p + "unloaded (0 hooks removed)"});

    const std::string& first = r.lines[0];
    ASSERT_EQ(first.rfind(p + "ERROR in thread ", 0), 0u) << first;
    EXPECT_EQ(first.substr(first.find(": ") + 2), c.exception) << first;
    for (const auto& line : r.lines) EXPECT_EQ(line.rfind(p, 0), 0u) << line;
    const std::string access = server ? c.server_access : c.access;
    EXPECT_EQ(count_containing(r.lines, "]   Access: "), access.empty() ? 0u : 1u);
    if (!access.empty()) {
        EXPECT_EQ(r.lines[1], p + access);
    }

    // The mod's DLL, at an offset inside its code.
    const code_range text = text_section(mod + ".dll");
    ASSERT_LT(text.start, text.end);
    const auto offsets = offsets_in(r, mod + ".dll", c.at_names_mod);
    EXPECT_TRUE(std::any_of(offsets.begin(), offsets.end(),
                            [&](std::uint64_t o) { return o >= text.start && o < text.end; }))
        << ::testing::PrintToString(r.lines);

    const auto modules = std::find(r.lines.begin(), r.lines.end(), p + "  Mod modules loaded: 1");
    ASSERT_NE(modules, r.lines.end()) << ::testing::PrintToString(r.lines);
    ASSERT_NE(modules + 1, r.lines.end());
    EXPECT_EQ(modules[1], p + "    " + mod + ".dll+0x0 \"" + mod + "\" state=0 running");
}

INSTANTIATE_TEST_SUITE_P(FourWays, CrashReport,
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
