// The runtime's features in the stand-in game, client and server: a mod uses them all, the
// launcher stops and unloads it, and the game must hold its own texts, carry no marks, run
// its own code, and no temporary file of the mod may be left.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/lifecycle/module_test_support.hpp"

namespace {

using namespace module_test;

// One executable to run and whether it is the server, which decides the expected lines: the server
// has no current text object.
struct game_case {
    const wchar_t* exe;
    bool server;
};

class FeaturesInGame : public ::testing::TestWithParam<game_case> {};

// Matches a whole line, not a part of it.
bool has(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST_P(FeaturesInGame, EverythingTheModChangedIsUndoneAtShutdown) {
    const game_case& c = GetParam();
    const auto folder = fresh_folder(std::string("features_") + (c.server ? "server" : "client"));
    const auto run = run_in_folder(std::wstring(c.exe) + L" --ready-ms 60000 --run-ms 3000 test_features_mod.dll features_probe.dll", folder);
    ASSERT_TRUE(run.started);
    EXPECT_EQ(run.exit_code, 0u) << run.output;
    EXPECT_EQ(lines_starting(run.output, "shutdown: "),
              std::vector<std::string>{"shutdown: index=0 name=\"test_features_mod\" result=0"})
        << run.output;
    std::vector<std::string> expected_probe = {"features-probe: structure texts ok"};
    if (!c.server) expected_probe.push_back("features-probe: current object texts ok");
    expected_probe.push_back("features-probe: marks ok");
    expected_probe.push_back("features-probe: per-frame code ok");
    EXPECT_EQ(lines_starting(run.output, "features-probe: "), expected_probe) << run.output;
    EXPECT_EQ(lines_starting(run.output, "probe_final: "),
              std::vector<std::string>{"probe_final: index=1 path=\"features_probe.dll\" result=0"});

    const std::vector<std::string> log = read_log_lines(folder);
    std::string all;
    for (const auto& line : log) all += line + "\n";
    const std::string m = "[test_features_mod] ";
    std::vector<std::string> wanted = {
        m + "start_ticks: ok",
        m + "replace 0.0: ok",
        m + "replace 1.1: ok",
        m + "replace 2.0: ok",
        c.server ? m + "replace 0.2: refused (the game has no current text object)" : m + "replace 0.2: ok",
        c.server ? m + "replace 2.2: refused (the game has no current text object)" : m + "replace 2.2: ok",
        m + "slot 0.0 reads: mod text 0.0",
        m + "slot 1.1 reads: mod text 1.1",
        m + "slot 2.0 reads: mod text 2.0",
        m + "mark object 1: ok, reads 0x7778",
        m + "mark object 3: ok, reads 0x777a",
        m + "mark object 3: ok, reads 0x777a",
        m + "ERROR in a background task: boom",
        m + "frame channel ticked: yes",
        m + "background channel ticked: yes",
        m + "one-shot ran once: yes",
        m + "three threads: yes",
        m + "background work on the worker: yes",
        m + "exception caught on the game's thread: yes",
        m + "static initialised at load: yes",
        m + "thread-local storage per thread: yes",
        m + "stop: frame channel calls counted: yes",
        // The per-frame hook went with stop_tick_channels: it was the channel's, not the mod's.
        m + "unloaded (0 hooks removed)",
    };
    for (const std::string& line : wanted) EXPECT_TRUE(has(log, line)) << line << "\nin the log:\n" << all;

    // The two temporary files were written into the folder and are gone.
    int files = 0;
    for (const auto& line : log) {
        const std::string tag = m + "temp file: ";
        if (line.rfind(tag, 0) != 0) continue;
        ++files;
        const std::filesystem::path path = std::filesystem::u8path(line.substr(tag.size()));
        EXPECT_EQ(path.parent_path(), folder) << line;
        EXPECT_EQ(path.extension(), ".txt") << line;
        EXPECT_FALSE(std::filesystem::exists(path)) << line;
    }
    EXPECT_EQ(files, 2) << all;
}

// The same test runs once per executable, each in a folder named after its side, so the logs and
// files of the two runs stay apart.
INSTANTIATE_TEST_SUITE_P(ClientAndServer, FeaturesInGame,
                         ::testing::Values(game_case{L"tidewright64.exe", false}, game_case{L"server64.exe", true}));

} // namespace
