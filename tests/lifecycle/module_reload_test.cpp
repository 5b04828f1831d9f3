// Mod modules loaded, shut down and unloaded again and again in one stand-in game process:
// every cycle starts and stops cleanly, logs into the one file of the process without a
// second rotation, and leaves no handle behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "module_test_support.hpp"

namespace {

using namespace module_test;

struct reload_report {
    std::string mod;
    int cycles = 0;
    unsigned long long before = 0, after = 0;
    int failures = -1;
};

std::vector<reload_report> reports(const std::string& output) {
    std::vector<reload_report> found;
    for (const std::string& line : lines_starting(output, "reload: ")) {
        reload_report r;
        char mod[64] = {};
        if (std::sscanf(line.c_str(), "reload: mod=%63s cycles=%d handles_before=%llu handles_after=%llu failures=%d",
                        mod, &r.cycles, &r.before, &r.after, &r.failures) == 5) {
            r.mod = mod;
            found.push_back(r);
        }
    }
    return found;
}

TEST(ModuleReload, EveryCycleCleanAndNoHandleLeftBehind) {
    const auto folder = fresh_folder("module_reload");
    write_file(folder / "tidewright_mods.log", "the previous run\n");
    const auto run = run_in_folder(L"tidewright64.exe --run-ms 0 reload_probe.dll", folder, 280000);
    ASSERT_TRUE(run.started);
    EXPECT_EQ(run.exit_code, 0u) << run.output;
    EXPECT_EQ(lines_starting(run.output, "probe: "),
              std::vector<std::string>{"probe: index=0 path=\"reload_probe.dll\" result=0"})
        << run.output;

    const auto found = reports(run.output);
    ASSERT_EQ(found.size(), 3u) << run.output;
    constexpr int cycles_per_mod = 12; // the probe's warm-up and measured cycles
    const auto lines = read_log_lines(folder);
    for (const reload_report& r : found) {
        SCOPED_TRACE(r.mod);
        EXPECT_EQ(r.failures, 0) << run.output;
        // Each load used to keep 4 or more handles (the stop event, the worker's thread, the
        // log's mutexes; for the features mod the threads library's records of the threads that
        // threw or waited and the lock of its thread-local keys); a stray handle of the game or
        // of Wine may come and go meanwhile.
        EXPECT_LE(r.after, r.before + 2) << "handles before " << r.before << ", after " << r.after << " of "
                                         << r.cycles << " cycles";
        const std::string tag = "[" + r.mod + "] ";
        EXPECT_EQ(std::count(lines.begin(), lines.end(),
                             tag + "loaded (game at 0x140000000, mapping 1.15.27 build 26998475)"),
                  cycles_per_mod);
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [&](const std::string& l) { return l.rfind(tag + "unloaded (", 0) == 0; }),
                  cycles_per_mod);
    }
    // One rotation for the whole process, by the first load: later loads find the session.
    EXPECT_EQ(read_file(folder / "tidewright_mods.old.log"), "the previous run\n");
}

} // namespace
