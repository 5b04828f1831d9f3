// The chain of crash filters in a game with a crash handler of its own (crash_chain_host):
// the game's handler still runs, one module writes the report, and a module unloaded from the
// middle or the top of the chain takes its filter with it without breaking the chain.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crash_test_support.hpp"
#include "tests/lifecycle/module_test_support.hpp"

namespace {

using namespace module_test;
using namespace crash_test;

struct chain_case {
    const char* name;
    const wchar_t* handler; // "before" or "after" the modules load
    const wchar_t* unload;  // indexes of the modules unloaded ("s<n>": shut down only) before the crash
    std::vector<const char*> listed; // the modules the report lists
    const char* shut_down = "";      // the listed module that was shut down and stays loaded
};

const chain_case chain_cases[] = {
    {"none_unloaded", L"before", L"-", {"crash_null_read", "crash_code_write", "crash_recursion"}},
    {"middle_unloaded", L"before", L"1", {"crash_null_read", "crash_recursion"}},
    {"top_unloaded", L"before", L"2", {"crash_null_read", "crash_code_write"}},
    {"handler_after_top_unloaded", L"after", L"2", {"crash_null_read", "crash_code_write"}},
    {"handler_after_middle_unloaded", L"after", L"1", {"crash_null_read", "crash_recursion"}},
    {"all_unloaded", L"after", L"0,1,2", {}},
    {"middle_shut_down", L"before", L"s1", {"crash_null_read", "crash_code_write", "crash_recursion"},
     "crash_code_write"},
    {"top_shut_down_middle_unloaded", L"after", L"s2,1", {"crash_null_read", "crash_recursion"}, "crash_recursion"},
};

class CrashChain : public ::testing::TestWithParam<chain_case> {};

TEST_P(CrashChain, TheGamesHandlerRunsAndOneReportListsTheModulesStillLoaded) {
    const chain_case& c = GetParam();
    const auto folder = fresh_folder(std::string("crash_chain_") + c.name);
    const auto run = run_in_folder(std::wstring(L"crash_chain_host.exe ") + c.handler + L" " + c.unload +
                                       L" crash_null_read.dll crash_code_write.dll crash_recursion.dll",
                                   folder);
    ASSERT_TRUE(run.started);
    // The game's own handler ended the game, with the exception's code.
    EXPECT_EQ(run.exit_code, 0xC0000005u) << run.output;
    EXPECT_EQ(lines_starting(run.output, "game handler: "), std::vector<std::string>{"game handler: 0xC0000005"})
        << run.output;
    EXPECT_TRUE(lines_starting(run.output, "not crashed").empty());

    const auto log = read_log_lines(folder);
    const report r = find_report(log);
    if (c.listed.empty()) {
        EXPECT_EQ(count_containing(log, "ERROR in"), 0u) << ::testing::PrintToString(log);
        return;
    }
    EXPECT_EQ(count_containing(log, "ERROR in"), 1u) << ::testing::PrintToString(log);
    ASSERT_FALSE(r.lines.empty()) << ::testing::PrintToString(log);
    EXPECT_EQ(r.lines[0].substr(r.lines[0].find(": ") + 2), "unhandled exception 0xC0000005 (access violation)");
    EXPECT_EQ(count_containing(r.lines, "]   At: crash_chain_host.exe+0x"), 1u) << ::testing::PrintToString(r.lines);
    EXPECT_EQ(count_containing(r.lines, "]   Mod modules loaded: " + std::to_string(c.listed.size())), 1u)
        << ::testing::PrintToString(r.lines);
    // Not started in a host that is not the game: state 2; one shut down says so.
    for (const char* m : c.listed) {
        const std::string state = std::string(m) == c.shut_down ? "\" shut down (its last status: state=2)" : "\" state=2 ";
        EXPECT_EQ(count_containing(r.lines, std::string("    ") + m + ".dll+0x0 \"" + m + state), 1u)
            << m << ::testing::PrintToString(r.lines);
    }
    EXPECT_EQ(count_containing(r.lines, "shut down"), *c.shut_down != '\0' ? 1u : 0u);
    EXPECT_EQ(r.lines.back().substr(r.lines.back().find("] ") + 2), "  End of the crash report.");
}

INSTANTIATE_TEST_SUITE_P(Chains, CrashChain, ::testing::ValuesIn(chain_cases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
