// Two mods whose hooks would overlap on the game's arithmetic function (mods/overlap_mod.cpp):
// a function hook at its start (module a, +1000) and a callback at the next instruction
// (module b, +20000), in both placement orders, both stop orders, with and without
// twmod_shutdown, on the client and the server; and the callback module of an older runtime at
// the start with module b after it. The later placement is refused as overlapping, the earlier
// one works until its module stops, and the game ends its own: exit code 0, code=same after the
// last unload, its own arithmetic result.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/lifecycle/module_test_support.hpp"
#include "tests/robustness/game_run.hpp"

namespace {

using module_test::read_log_lines;
using namespace robustness_test;

constexpr char overlap_text[] = "the target overlaps another hook's patch";

bool has_line(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

struct overlap_row {
    char first;         // 'a', 'b', or 'o' (the older runtime's callback module at the start)
    bool first_stops_first;
    bool shutdown;
    bool server;
};

std::string row_name(const overlap_row& r) {
    std::string name = r.server ? "Server_" : "Client_";
    name += r.first == 'o' ? "OlderFirst" : std::string(1, static_cast<char>(r.first - 'a' + 'A')) + "First";
    name += r.first_stops_first ? "_FirstStopsFirst" : "_LaterStopsFirst";
    return name + (r.shutdown ? "_Shutdown" : "_NoShutdown");
}

class OverlappingMods : public ::testing::TestWithParam<overlap_row> {};

TEST_P(OverlappingMods, TheLaterIsRefusedAndEitherStopOrderEndsWithTheGamesOwnCode) {
    const overlap_row& r = GetParam();
    // Command-line order is the placement order: the later module waits for the first's jump.
    struct mod_info {
        std::string dll, name;
        long delta;
    };
    const mod_info a{"test_ov_a.dll", "test_ov_a", 1000}, b{"test_ov_b.dll", "test_ov_b", 20000},
        older{"older\\test_fh_c.dll", "test_fh_c", 300};
    const mod_info& first = r.first == 'a' ? a : r.first == 'b' ? b : older;
    const mod_info& later = r.first == 'a' ? b : r.first == 'b' ? a : b;
    const std::wstring first_env = r.first == 'o' ? L"older" : std::wstring(1, static_cast<wchar_t>(r.first));
    const scoped_environment chosen(L"TW_TEST_OV_FIRST", first_env);

    std::wstring command = r.server ? L"server64.exe" : L"tidewright64.exe";
    command += L" --ready-ms 30000 --run-ms 1500 --after-ms 500";
    if (!r.shutdown) command += L" --no-shutdown --gone-ms 20000";
    command += r.first_stops_first ? L" --stop-order 0,1" : L" --stop-order 1,0";
    command += L" " + std::wstring(first.dll.begin(), first.dll.end()) + L" " +
               std::wstring(later.dll.begin(), later.dll.end()) + L" function_hook_probe.dll";
    const auto folder = fresh_folder("overlapping_mods_" + row_name(r));
    const process_result run = run_in_folder(command, folder);
    ASSERT_TRUE(run.started);
    EXPECT_EQ(run.exit_code, 0u) << run.output;

    const mod_info* order[2] = {&first, &later};
    if (!r.first_stops_first) std::swap(order[0], order[1]);
    std::vector<std::string> unloads;
    for (const mod_info* m : order) {
        const int index = m == &first ? 0 : 1;
        unloads.push_back("unload: index=" + std::to_string(index) + " name=\"" + m->name + "\" result=ok");
    }
    EXPECT_EQ(lines_starting(run.output, "unload: "), unloads) << run.output;

    const auto log = read_log_lines(folder);
    const std::string pf = "[" + first.name + "] ", pl = "[" + later.name + "] ";
    EXPECT_TRUE(has_line(log, pf + "placed: 0 ")) << run.output;
    EXPECT_TRUE(has_line(log, pf + "effect: yes")) << run.output;
    EXPECT_TRUE(has_line(log, pl + "placed: 2 " + overlap_text)) << run.output;
    // When each stops, a call through the hooks adds what the first module's hook adds while it
    // is loaded, and nothing of the refused one.
    const std::string first_stop = r.first == 'o' ? "stop chain: expected=300 got=300" : "stop: got=" + std::to_string(first.delta);
    EXPECT_TRUE(has_line(log, pf + first_stop)) << run.output;
    EXPECT_TRUE(has_line(log, pl + "stop: got=" + std::to_string(r.first_stops_first ? 0 : first.delta))) << run.output;
    for (const std::string& line : log) EXPECT_EQ(line.find("WARNING"), std::string::npos) << line;

    const auto after = after_unload(run);
    EXPECT_GT(number(after, "frames"), 0) << run.output;
    EXPECT_EQ(after.count("code") ? after.at("code") : "", "same") << run.output;
    EXPECT_EQ(lines_starting(run.output, "arithmetic_final: "), std::vector<std::string>{"arithmetic_final: delta=0"})
        << run.output;
}

std::vector<overlap_row> rows() {
    std::vector<overlap_row> all;
    for (const char first : {'a', 'b'})
        for (const bool first_stops_first : {true, false})
            for (const bool shutdown : {true, false}) {
                all.push_back({first, first_stops_first, shutdown, false});
                if (shutdown == first_stops_first) all.push_back({first, first_stops_first, shutdown, true});
            }
#if TW_TEST_OLDER_RUNTIME_ROWS
    for (const bool first_stops_first : {true, false}) all.push_back({'o', first_stops_first, first_stops_first, false});
#endif
    return all;
}

INSTANTIATE_TEST_SUITE_P(Orders, OverlappingMods, ::testing::ValuesIn(rows()),
                         [](const auto& info) { return row_name(info.param); });

} // namespace
