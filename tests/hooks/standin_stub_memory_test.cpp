// Stub memory in the stand-in game: blocks of removed hooks are handed out again, and a mod's
// unload releases the stub regions nothing leads into any more, in every order of unloading
// several mods on one function, while keeping those another mod's chain still reaches.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/standin/standin_process.hpp"

namespace {

using namespace tw::standin_test;

// The probe's "<prefix> <name> ok|FAIL ..." lines: at least count of them, all ok.
void expect_all_ok(const run_result& r, const std::string& prefix, std::size_t count) {
    const auto checks = lines_with_prefix(r.output, prefix);
    EXPECT_GE(checks.size(), count) << r.output;
    for (const std::string& line : checks) EXPECT_NE(line.find(" ok"), std::string::npos) << line;
}

void expect_clean_run(const run_result& r, const std::wstring& probe) {
    ASSERT_TRUE(r.started);
    ASSERT_FALSE(r.timed_out) << r.output;
    EXPECT_EQ(r.exit_code, 0u) << r.output;
    EXPECT_EQ(lines_with_prefix(r.output, "probe: "),
              std::vector<std::string>{"probe: index=0 path=\"" + utf8(probe) + "\" result=0"})
        << r.output;
}

TEST(StubMemory, MoreInstallAndRemoveCyclesThanOneLoadHasBlocksForReuseTheBlocks) {
    const std::wstring probe = bin_dir() + L"\\hooks_stub_reuse_probe.dll";
    const run_result r = run_process(bin_dir() + L"\\tidewright64.exe", {L"--run-ms", L"0", probe}, {}, 300000);
    expect_clean_run(r, probe);
    expect_all_ok(r, "stub-reuse: ", 11);
}

// Two modules churning function hooks on one game function at once, then stopped and unloaded:
// executable memory back to what it was, give or take one region.
TEST(StubMemory, TwoModulesChurningFunctionHooksLeaveNoMemoryBehind) {
    const std::wstring probe = bin_dir() + L"\\hooks_stub_churn_probe.dll";
    const run_result r = run_process(bin_dir() + L"\\tidewright64.exe", {L"--run-ms", L"0", probe}, {}, 300000);
    expect_clean_run(r, probe);
    expect_all_ok(r, "stub-churn: ", 1 + 2 + 3 * 2 + 4);
}

// Two and three mods stacked on the per-frame function, unloaded in every order (the probe
// runs all orders in one game process, client and server).
class StubRegions : public ::testing::TestWithParam<const wchar_t*> {};

TEST_P(StubRegions, UnloadReleasesWhatNothingReachesAndKeepsWhatAChainStillReaches) {
    const std::wstring probe = bin_dir() + L"\\hooks_stub_region_probe.dll";
    const run_result r = run_process(bin_dir() + L"\\" + GetParam(), {L"--run-ms", L"0", probe}, {}, 300000);
    expect_clean_run(r, probe);
    // The descriptor and three copies; per order the loads, per unload its result, region and
    // game, the mods still there after each unload, and the game's bytes at the end.
    expect_all_ok(r, "stub-region: ", 4 + 2 * (2 + 2 * 3 + 1 + 1) + 6 * (3 + 3 * 3 + 3 + 1));
    for (const char* order : {"2_mods_unloaded_AB", "2_mods_unloaded_BA", "3_mods_unloaded_ABC",
                              "3_mods_unloaded_ACB", "3_mods_unloaded_BAC", "3_mods_unloaded_BCA",
                              "3_mods_unloaded_CAB", "3_mods_unloaded_CBA"})
        EXPECT_NE(r.output.find(std::string("stub-region: ") + order + " game_bytes ok"), std::string::npos)
            << order << "\n" << r.output;
}

INSTANTIATE_TEST_SUITE_P(Builds, StubRegions, ::testing::Values(L"tidewright64.exe", L"server64.exe"),
                         [](const ::testing::TestParamInfo<const wchar_t*>& info) {
                             return std::string(info.index == 0 ? "Client" : "Server");
                         });

} // namespace
