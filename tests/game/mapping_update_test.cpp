// The module built from the mapping that tools/update_mapping.py made for the updated stand-in
// release (the build's updated_release/ folder) from the current executables: accepted by that
// release's client and server, refused by the current ones, while the current module is refused
// by the updated games. Each refusal names the digest of the binary that runs. Both that mapping
// (another number of translation rows) and the current one with a quarter of its functions left
// out and a signature of 20 tokens (trimmed_mapping/) are of another size than the current one,
// and their modules work.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/process_runner.hpp"

namespace {

using namespace test_support;
namespace fs = std::filesystem;

const std::string greeting =
    "[mrox_gly] Hello Looker. Congratulations! You looked into the logs. Gannet Launch Yard currently does not "
    "feature any code changes. I'm basically useless.";

fs::path updated_release() { return fs::path(std::getenv("TW_BINARY_DIR")) / "updated_release"; }
fs::path trimmed_mapping() { return fs::path(std::getenv("TW_BINARY_DIR")) / "trimmed_mapping"; }

// "key value" lines of release.txt or digests.txt.
std::map<std::string, std::string> words_of(const fs::path& file) {
    std::ifstream in(file);
    std::map<std::string, std::string> words;
    std::string key, value;
    while (in >> key >> value) words[key] = value;
    return words;
}

// Rows of a table file, its header line not counted.
std::size_t rows_of(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::size_t lines = 0;
    for (std::string line; std::getline(in, line);) ++lines;
    return lines == 0 ? 0 : lines - 1;
}

// Where a release's games and mapping lie, and where the module built for it lies.
struct release {
    fs::path games;
    fs::path data;
    fs::path module;
};

enum class which { current, updated, trimmed };

release release_of(which w) {
    switch (w) {
    case which::updated:
        // data: the updater's output, which the module was built from.
        return {updated_release() / "bin", updated_release() / "module_data",
                updated_release() / "module_build" / "bin" / "mrox_gly.dll"};
    case which::trimmed:
        // The current games, described by fewer functions.
        return {fs::current_path(), trimmed_mapping() / "module_data",
                trimmed_mapping() / "module_build" / "bin" / "mrox_gly.dll"};
    case which::current:
        break;
    }
    return {fs::current_path(), fs::path(std::getenv("TW_SOURCE_DIR")) / "data", fs::current_path() / "mrox_gly.dll"};
}

// The lines of the log without their time part.
std::vector<std::string> log_lines(const fs::path& folder) {
    std::vector<std::string> lines;
    std::ifstream in(folder / "tidewright_mods.log", std::ios::binary);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line.size() > 9 ? line.substr(9) : line);
    return lines;
}

struct game_case {
    const char* test;
    which game;
    which module;
    const wchar_t* exe;
    const char* build; // "client" or "server"
};

void PrintTo(const game_case& c, std::ostream* os) { *os << c.test; }

class ModuleForUpdatedRelease : public ::testing::TestWithParam<game_case> {};

TEST_P(ModuleForUpdatedRelease, RunsOnlyOnTheReleaseItsMappingDescribes) {
    const game_case& p = GetParam();
    const release game = release_of(p.game);
    const release module = release_of(p.module);
    ASSERT_TRUE(fs::exists(game.games / p.exe)) << game.games;
    ASSERT_TRUE(fs::exists(module.module)) << module.module;

    const fs::path folder = fresh_folder(std::string("mapping_update_") + p.test);
    const fs::path exe = folder / p.exe;
    fs::copy_file(game.games / p.exe, exe);
    fs::copy_file(fs::current_path() / L"tidewright_game.dll", folder / L"tidewright_game.dll");
    fs::copy_file(module.module, folder / L"mrox_gly.dll");

    // Generous: on a loaded machine a module may need seconds to check the game.
    const auto run = run_in_folder(L"\"" + exe.wstring() + L"\" --run-ms 6000 \"" +
                                       (folder / L"mrox_gly.dll").wstring() + L"\"",
                                   folder);
    ASSERT_TRUE(run.started);
    EXPECT_EQ(run.exit_code, 0u) << run.output;

    const auto module_release = words_of(module.data / "release.txt");
    const auto game_digests = words_of(game.data / "digests.txt");
    const auto module_digests = words_of(module.data / "digests.txt");
    const std::string functions = std::to_string(rows_of(module.data / "client_mapping.tsv"));
    ASSERT_EQ(game_digests.count(p.build), 1u) << game.data;
    const std::vector<std::string> lines = log_lines(folder);
    if (game_digests == module_digests) {
        EXPECT_EQ(lines, (std::vector<std::string>{"[mrox_gly] loaded (game at 0x140000000, mapping " +
                                                       module_release.at("version") + " build " +
                                                       module_release.at("build") + ")",
                                                   greeting, "[mrox_gly] unloaded (0 hooks removed)"}))
            << run.output;
        EXPECT_EQ(lines_starting(run.output, "final: "),
                  std::vector<std::string>{"final: index=0 name=\"mrox_gly\" state=0 sequence=1 message=running"})
            << run.output;
    } else {
        EXPECT_EQ(lines, (std::vector<std::string>{
                             "[mrox_gly] NOT STARTED: the game does not match the mapping.",
                             "[mrox_gly]   File: " + to_utf8(exe.wstring()),
                             "[mrox_gly]   SHA-256: MISMATCH, Signatures 0/" + functions,
                             "[mrox_gly]   Reason: SHA-256 does not match the mapping (running binary: " +
                                 game_digests.at(p.build) + ")",
                             "[mrox_gly] unloaded (0 hooks removed)"}))
            << run.output;
        EXPECT_EQ(lines_starting(run.output, "final: "),
                  std::vector<std::string>{"final: index=0 name=\"mrox_gly\" state=2 sequence=1 "
                                           "message=not started: the game does not match the mapping"})
            << run.output;
    }
}

TEST(UpdatedReleaseMapping, NamesTheNewReleaseAndItsDigests) {
    // The updater's output is the updated release's own mapping, not the current one's.
    const auto made = words_of(release_of(which::updated).data / "digests.txt");
    const auto truth = words_of(updated_release() / "data" / "digests.txt");
    const auto current = words_of(release_of(which::current).data / "digests.txt");
    ASSERT_EQ(made.size(), 2u);
    EXPECT_EQ(made, truth);
    EXPECT_NE(made.at("client"), current.at("client"));
    EXPECT_NE(made.at("server"), current.at("server"));
    EXPECT_EQ(words_of(release_of(which::updated).data / "release.txt"),
              words_of(updated_release() / "data" / "release.txt"));
    EXPECT_NE(words_of(release_of(which::updated).data / "release.txt"),
              words_of(release_of(which::current).data / "release.txt"));
}

TEST(UpdatedReleaseMapping, ModulesAreBuiltFromMappingsOfOtherSizes) {
    // What the in-game cases run: a translation table of another row count, and a mapping of
    // fewer functions; the runtime takes both counts from the data it is built from.
    const fs::path current = release_of(which::current).data;
    EXPECT_NE(rows_of(release_of(which::updated).data / "rva_translation.tsv"), rows_of(current / "rva_translation.tsv"));
    EXPECT_EQ(rows_of(release_of(which::updated).data / "client_mapping.tsv"), rows_of(current / "client_mapping.tsv"));
    const std::size_t fewer = rows_of(release_of(which::trimmed).data / "client_mapping.tsv");
    EXPECT_GT(fewer, 0u);
    EXPECT_LT(fewer, rows_of(current / "client_mapping.tsv"));
    EXPECT_EQ(rows_of(release_of(which::trimmed).data / "server_mapping.tsv"), fewer);
    // And its first signature is longer than 16 tokens: the module accepts such a mapping too.
    std::ifstream in(release_of(which::trimmed).data / "client_mapping.tsv", std::ios::binary);
    std::string header, first;
    std::getline(in, header);
    std::getline(in, first);
    EXPECT_EQ(first.substr(first.rfind('\t') + 1).size(), 20u * 3 - 1) << first;
}

INSTANTIATE_TEST_SUITE_P(
    Releases, ModuleForUpdatedRelease,
    ::testing::Values(
        game_case{"new_module_new_client", which::updated, which::updated, L"tidewright64.exe", "client"},
        game_case{"new_module_new_server", which::updated, which::updated, L"server64.exe", "server"},
        game_case{"new_module_old_client", which::current, which::updated, L"tidewright64.exe", "client"},
        game_case{"new_module_old_server", which::current, which::updated, L"server64.exe", "server"},
        game_case{"old_module_new_client", which::updated, which::current, L"tidewright64.exe", "client"},
        game_case{"old_module_new_server", which::updated, which::current, L"server64.exe", "server"},
        game_case{"fewer_functions_old_client", which::current, which::trimmed, L"tidewright64.exe", "client"},
        game_case{"fewer_functions_old_server", which::current, which::trimmed, L"server64.exe", "server"},
        game_case{"fewer_functions_new_server", which::updated, which::trimmed, L"server64.exe", "server"}),
    [](const auto& info) { return std::string(info.param.test); });

} // namespace
