// A mod module in the stand-in game while another process holds its log file's append mutex
// and never lets go: the module starts, held back by one bounded wait of about 1 s (the
// previous run's file is moved between two lines, then the back-off lets its lines through),
// and all its lines reach the file.
#include "runtime/log/log_file.hpp"
#include "tests/support/process_runner.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

namespace {

using namespace test_support;

struct game_run {
    process_result run;
    long waited_ms = -1; // from the launcher's ready line
    std::string log;
};

game_run run_game(const std::filesystem::path& folder) {
    game_run g;
    g.run = run_in_folder(L"tidewright64.exe --ready-ms 30000 --run-ms 200 mrox_gly.dll", folder);
    const auto ready = lines_starting(g.run.output, "ready: result=all waited_ms=");
    if (ready.size() == 1) g.waited_ms = std::strtol(ready[0].c_str() + 28, nullptr, 10);
    g.log = read_file(folder / "tidewright_mods.log");
    return g;
}

TEST(StuckAppendHolder, ModStartsWithinOneBoundedWaitAndEveryLineReachesTheFile) {
    // The same start without a holder, for the time a start takes on this machine now.
    const game_run free_run = run_game(fresh_folder("stuck_holder_none"));
    ASSERT_TRUE(free_run.run.started);
    ASSERT_GE(free_run.waited_ms, 0) << free_run.run.output;

    const auto folder = fresh_folder("stuck_holder_same_file");
    wchar_t name[64];
    ASSERT_TRUE(tw::log::append_mutex_name_for((folder / L"tidewright_mods.log").wstring().c_str(), name, 64));
    const HANDLE holder = CreateMutexW(nullptr, TRUE, name);
    ASSERT_NE(holder, nullptr);
    ASSERT_NE(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    const game_run held = run_game(folder);
    ReleaseMutex(holder);
    CloseHandle(holder);

    ASSERT_TRUE(held.run.started);
    EXPECT_EQ(held.run.exit_code, 0u) << held.run.output;
    ASSERT_GE(held.waited_ms, 0) << held.run.output;
    EXPECT_NE(held.run.output.find("status: index=0 name=\"mrox_gly\" state=0"), std::string::npos) << held.run.output;
    // One wait of 1 s, not one per line: the module writes several lines while it starts.
    EXPECT_LT(held.waited_ms, free_run.waited_ms + 1900) << "a stuck holder held the start back more than once";
    // Every line the module wrote without a holder, it wrote with one too.
    for (const char* text : {"[mrox_gly] loaded (game at 0x140000000", "[mrox_gly] unloaded ("}) {
        EXPECT_NE(free_run.log.find(text), std::string::npos) << free_run.log;
        EXPECT_NE(held.log.find(text), std::string::npos) << held.log;
    }
    EXPECT_EQ(std::count(held.log.begin(), held.log.end(), '\n'), std::count(free_run.log.begin(), free_run.log.end(), '\n'))
        << held.log;
}

} // namespace
