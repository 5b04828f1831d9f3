// The example mod in the stand-in game, client and server, together with mrox_gly: each does
// what it says, and after the launcher has stopped and unloaded both the game runs its own
// code with its own texts, no object carries a mark, and the temporary file is gone.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "tests/lifecycle/module_test_support.hpp"

namespace {

using namespace module_test;

const std::string loaded = "loaded (game at 0x140000000, mapping 1.15.27 build 26998475)";

class ExampleMod : public ::testing::TestWithParam<const wchar_t*> {};

TEST_P(ExampleMod, UsesEveryFeatureBesideMroxGlyAndShutdownUndoesIt) {
    const std::wstring game = GetParam();
    const auto folder = fresh_folder("example_mod_" + to_utf8(game));
    // Generous: on a loaded machine a module may need seconds to check the game.
    const auto run = run_in_folder(game + L" --run-ms 6000 --after-ms 300 mrox_gly.dll example_mod.dll", folder);
    ASSERT_TRUE(run.started);
    EXPECT_EQ(run.exit_code, 0u) << run.output;
    EXPECT_EQ(lines_starting(run.output, "final: "),
              (std::vector<std::string>{"final: index=1 name=\"example_mod\" state=0 sequence=1 message=running",
                                        "final: index=0 name=\"mrox_gly\" state=0 sequence=1 message=running"}))
        << run.output;
    EXPECT_EQ(lines_starting(run.output, "shutdown: "),
              (std::vector<std::string>{"shutdown: index=1 name=\"example_mod\" result=0",
                                        "shutdown: index=0 name=\"mrox_gly\" result=0"}))
        << run.output;
    EXPECT_EQ(lines_starting(run.output, "unload: "),
              (std::vector<std::string>{"unload: index=1 name=\"example_mod\" result=ok",
                                        "unload: index=0 name=\"mrox_gly\" result=ok"}));
    // Everything undone: the game's code as in its file, its own texts, no marks.
    const auto after = lines_starting(run.output, "after_unload: ");
    ASSERT_EQ(after.size(), 1u) << run.output;
    EXPECT_TRUE(std::regex_match(after[0], std::regex("after_unload: frames=[1-9][0-9]* code=same texts=own marks=none")))
        << after[0];

    std::vector<std::string> example, others;
    for (const std::string& line : read_log_lines(folder))
        (line.rfind("[example_mod] ", 0) == 0 ? example : others).push_back(line);
    EXPECT_EQ(others, (std::vector<std::string>{
                          "[mrox_gly] " + loaded,
                          "[mrox_gly] Hello Looker. Congratulations! You looked into the logs. Gannet Launch Yard "
                          "currently does not feature any code changes. I'm basically useless.",
                          "[mrox_gly] unloaded (0 hooks removed)"}));

    // The example's lines in order; the background work's line may come anywhere after it was
    // queued, the temporary file's path and the counts vary.
    const std::string m = "[example_mod] ";
    const auto background = std::find(example.begin(), example.end(), m + "example: background work ran");
    ASSERT_NE(background, example.end()) << "the background work did not run";
    example.erase(background);
    ASSERT_EQ(example.size(), 11u);
    std::smatch file;
    ASSERT_TRUE(std::regex_match(example[5], file, std::regex(R"(\[example_mod\] example: temporary file (.+\.txt))")))
        << example[5];
    const std::filesystem::path temp_file = std::filesystem::u8path(file[1].str());
    EXPECT_TRUE(std::filesystem::equivalent(temp_file.parent_path(), folder)) << "not in the game's temporary folder";
    EXPECT_FALSE(std::filesystem::exists(temp_file)) << "the temporary file is left behind";
    std::smatch counts;
    ASSERT_TRUE(std::regex_match(
        example[9], counts,
        std::regex(R"(\[example_mod\] example: stopping after (\d+) hook calls, (\d+) frame ticks, (\d+) background ticks)")))
        << example[9];
    for (int i = 1; i <= 3; ++i) EXPECT_GT(std::stoull(counts[i].str()), 0u) << example[9];
    EXPECT_EQ(example, (std::vector<std::string>{m + loaded, m + "example: per-frame hook placed",
                                                 m + "example: frame ticks counted",
                                                 m + "example: background ticks counted",
                                                 m + "example: game text 0.0 replaced", example[5],
                                                 m + "example: background work queued",
                                                 m + "example: game object 2 marked",
                                                 m + "example: service example.harbour offered", example[9],
                                                 m + "unloaded (1 hooks removed)"}));
}

INSTANTIATE_TEST_SUITE_P(ClientAndServer, ExampleMod, ::testing::Values(L"tidewright64.exe", L"server64.exe"));

} // namespace
