// Hooks in the stand-in game: a probe DLL with its own copy of the hooks hooks the per-frame
// function while the game thread runs it, then removes the hook before the game ends.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/standin/standin_process.hpp"

namespace {

using namespace tw::standin_test;

class StandinHook : public ::testing::TestWithParam<const wchar_t*> {};

TEST_P(StandinHook, PerFrameFunctionHookedAndRestoredWhileTheGameRuns) {
    const std::wstring probe = bin_dir() + L"\\hooks_standin_probe.dll";
    const run_result r = run_process(bin_dir() + L"\\" + GetParam(), {L"--run-ms", L"200", probe});
    ASSERT_TRUE(r.started);
    ASSERT_FALSE(r.timed_out) << r.output;
    EXPECT_EQ(r.exit_code, 0u) << r.output;
    const std::string path = "path=\"" + utf8(probe) + "\"";
    EXPECT_EQ(lines_with_prefix(r.output, "probe: "),
              std::vector<std::string>{"probe: index=0 " + path + " result=0"}) << r.output;
    EXPECT_EQ(lines_with_prefix(r.output, "probe_final: "),
              std::vector<std::string>{"probe_final: index=0 " + path + " result=0"}) << r.output;
    const auto checks = lines_with_prefix(r.output, "hook-probe: ");
    EXPECT_EQ(checks.size(), 12u) << r.output;
    for (const std::string& line : checks) EXPECT_NE(line.find(" ok"), std::string::npos) << line;
}

INSTANTIATE_TEST_SUITE_P(Builds, StandinHook, ::testing::Values(L"tidewright64.exe", L"server64.exe"),
                         [](const ::testing::TestParamInfo<const wchar_t*>& info) {
                             return std::string(info.index == 0 ? "Client" : "Server");
                         });

} // namespace
