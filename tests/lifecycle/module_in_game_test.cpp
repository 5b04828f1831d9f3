// The mod module in the stand-in game, client and server, started by the stand-in launcher.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "module_test_support.hpp"

namespace {

using namespace module_test;

const std::string greeting =
    "[mrox_gly] Hello Looker. Congratulations! You looked into the logs. Gannet Launch Yard currently does not "
    "feature any code changes. I'm basically useless.";

class ModuleInGame : public ::testing::TestWithParam<const wchar_t*> {};

TEST_P(ModuleInGame, LoadsRunsAndShutsDownCleanly) {
    const std::wstring game = GetParam();
    const auto folder = fresh_folder(to_utf8(game));
    // Leaves a log behind as an earlier run would, so that the rotation has something to move; the
    // text must turn up in tidewright_mods.old.log at the end.
    write_file(folder / "tidewright_mods.log", "the previous run\n");

    const auto run = run_in_folder(game + L" --ready-ms 60000 --run-ms 1500 mrox_gly.dll", folder);
    ASSERT_TRUE(run.started);
    EXPECT_EQ(run.exit_code, 0u) << run.output;

    // Sequence 1 means that the status was published once: a start that failed later would have
    // raised it to 2 and changed the state.
    EXPECT_EQ(lines_starting(run.output, "final: "),
              std::vector<std::string>{"final: index=0 name=\"mrox_gly\" state=0 sequence=1 message=running"})
        << run.output;
    EXPECT_EQ(lines_starting(run.output, "shutdown: "),
              std::vector<std::string>{"shutdown: index=0 name=\"mrox_gly\" result=0"})
        << run.output;

    // Comparing the whole file also shows that the previous run's line is no longer in the new
    // log.
    EXPECT_EQ(read_log_lines(folder),
              (std::vector<std::string>{"[mrox_gly] loaded (game at 0x140000000, mapping 1.15.27 build 26998475)",
                                        greeting, "[mrox_gly] unloaded (0 hooks removed)"}));
    EXPECT_EQ(read_file(folder / "tidewright_mods.old.log"), "the previous run\n");
}

INSTANTIATE_TEST_SUITE_P(ClientAndServer, ModuleInGame, ::testing::Values(L"tidewright64.exe", L"server64.exe"));

TEST(ModuleInGameTwoModules, ShareOneLogAndOneRotation) {
    const auto folder = fresh_folder("two_modules");
    write_file(folder / "tidewright_mods.log", "the previous run\n");
    const auto run = run_in_folder(L"tidewright64.exe --ready-ms 60000 --run-ms 1500 mrox_gly.dll test_plain_mod.dll", folder);
    ASSERT_TRUE(run.started);
    // The launcher stops the modules in reverse load order.
    EXPECT_EQ(lines_starting(run.output, "shutdown: "),
              (std::vector<std::string>{"shutdown: index=1 name=\"test_plain_mod\" result=0",
                                        "shutdown: index=0 name=\"mrox_gly\" result=0"}))
        << run.output;
    const auto lines = read_log_lines(folder);
    // Each module logs from its own worker thread, so the lines of the two may interleave
    // differently from run to run. Counting each line keeps the test independent of that order.
    auto count = [&](const std::string& line) { return std::count(lines.begin(), lines.end(), line); };
    EXPECT_EQ(count("[mrox_gly] loaded (game at 0x140000000, mapping 1.15.27 build 26998475)"), 1);
    EXPECT_EQ(count("[test_plain_mod] loaded (game at 0x140000000, mapping 1.15.27 build 26998475)"), 1);
    EXPECT_EQ(count(greeting), 1);
    EXPECT_EQ(count("[test_plain_mod] plain mod started"), 1);
    EXPECT_EQ(count("[test_plain_mod] stop called"), 1);
    EXPECT_EQ(count("[mrox_gly] unloaded (0 hooks removed)"), 1);
    EXPECT_EQ(count("[test_plain_mod] unloaded (0 hooks removed)"), 1);
    // Three lines of mrox_gly and four of test_plain_mod; as each was found once, a total of 7
    // leaves no room for any other line.
    EXPECT_EQ(lines.size(), 7u);
    // One rotation: the previous run is kept whole, and nothing of this run went there.
    EXPECT_EQ(read_file(folder / "tidewright_mods.old.log"), "the previous run\n");
}

TEST(ModuleExports, AreUndecoratedAndOnlyTheFour) {
    // The DLL's export table, read by the loader itself: the four names resolve, the marker
    // that this mod does not declare does not, and no decorated variant exists.
    HMODULE m = LoadLibraryExW(L"mrox_gly.dll", nullptr, DONT_RESOLVE_DLL_REFERENCES);
    // The load flag maps the DLL without calling its entry point or loading its imports, so no
    // worker thread starts and there is nothing to shut down before FreeLibrary.
    ASSERT_NE(m, nullptr);
    for (const char* name : {"twmod_name", "twmod_status", "twmod_service", "twmod_shutdown"})
        EXPECT_NE(GetProcAddress(m, name), nullptr) << name;
    // The decorated forms are a leading underscore, the stdcall suffix with the size of the
    // arguments, and a mangled C++ name.
    for (const char* name : {"twmod_any_game", "_twmod_status", "twmod_status@8", "_Z12twmod_statusPvj"})
        EXPECT_EQ(GetProcAddress(m, name), nullptr) << name;
    // Walk the export directory: exactly these four names.
    const auto* base = reinterpret_cast<const unsigned char*>(m);
    // A module handle is the address of the mapped image, which begins with the DOS header;
    // e_lfanew leads from there to the NT headers and their data directories. Addresses in these
    // tables are RVAs, so base is added to each before use.
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(base + dos->e_lfanew);
    const auto& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    ASSERT_NE(dir.VirtualAddress, 0u);
    const auto* exports = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(base + dir.VirtualAddress);
    const auto* names = reinterpret_cast<const DWORD*>(base + exports->AddressOfNames);
    std::vector<std::string> found;
    // names is an array of RVAs, each leading to a zero-terminated string. NumberOfNames leaves
    // out exports that have only an ordinal.
    for (DWORD i = 0; i < exports->NumberOfNames; ++i) found.emplace_back(reinterpret_cast<const char*>(base + names[i]));
    // Sorted so that the comparison does not depend on the order in the table; the expected list
    // is alphabetical for the same reason.
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<std::string>{"twmod_name", "twmod_service", "twmod_shutdown", "twmod_status"}));
    FreeLibrary(m);
}

} // namespace
