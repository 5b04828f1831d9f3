// Faults made to happen in real stand-in game processes. In each the game lives on and ends
// cleanly (exit code 0), and the module gives the answer its rules give: a status and a text,
// a line missing from a file, never a crash, a hang or a lost line.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/process_runner.hpp"

namespace {

using namespace test_support;
namespace fs = std::filesystem;

// The log file's lines without their time part.
std::vector<std::string> log_bodies(const fs::path& folder) {
    std::vector<std::string> out;
    const std::string text = read_file(folder / "tidewright_mods.log");
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        EXPECT_GE(line.size(), 9u) << line;
        out.push_back(line.size() >= 9 ? line.substr(9) : line);
        start = end + 1;
    }
    return out;
}

bool has(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The game ended cleanly, and the module's final status and shutdown result are these.
void expect_clean_end(const process_result& run, const std::string& module, const std::string& final_status) {
    EXPECT_EQ(run.exit_code, 0u) << run.output;
    EXPECT_EQ(lines_starting(run.output, "final: "), std::vector<std::string>{"final: " + module + " " + final_status})
        << run.output;
    EXPECT_EQ(lines_starting(run.output, "shutdown: "), std::vector<std::string>{"shutdown: " + module + " result=0"})
        << run.output;
}

// A copy of the stand-in game and the DLLs a test loads, in a folder of the test's own: the
// test may move or replace its executable.
fs::path private_game(const fs::path& folder) {
    const fs::path bin = fs::current_path();
    const fs::path game = folder / "game";
    fs::create_directories(game);
    for (const char* file : {"tidewright64.exe", "server64.exe", "tidewright_game.dll", "mrox_gly.dll",
                             "test_fault_mod.dll", "test_fault_gate.dll"})
        fs::copy_file(bin / file, game / file, fs::copy_options::overwrite_existing);
    return game;
}

// The executable locked against reading: the running game's file moved away and, at its path,
// a file that another process holds without sharing. The module refuses the game.
TEST(FaultsInGame, ExecutableLockedAgainstReading) {
    const fs::path folder = fresh_folder("faults_exe_locked");
    const fs::path game = private_game(folder);
    const std::wstring suffix = std::to_wstring(GetCurrentProcessId()) + L"_" + std::to_wstring(GetTickCount64());
    const HANDLE loaded = CreateEventW(nullptr, TRUE, FALSE, (L"Local\\tw_fault_loaded_" + suffix).c_str());
    const HANDLE go = CreateEventW(nullptr, TRUE, FALSE, (L"Local\\tw_fault_go_" + suffix).c_str());
    ASSERT_NE(loaded, nullptr);
    ASSERT_NE(go, nullptr);
    SetEnvironmentVariableW(L"TW_FAULT_EVENTS", suffix.c_str());

    const fs::path exe = game / "tidewright64.exe";
    HANDLE lock = INVALID_HANDLE_VALUE;
    bool moved = false;
    std::thread locker([&] {
        if (WaitForSingleObject(loaded, 60000) == WAIT_OBJECT_0) {
            moved = MoveFileW(exe.c_str(), (game / "moved.exe").c_str()) != 0;
            lock = CreateFileW(exe.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
        }
        SetEvent(go);
    });
    const auto run = run_in_folder(L"\"" + exe.wstring() + L"\" --run-ms 4000 \"" + (game / "test_fault_gate.dll").wstring() +
                                       L"\" \"" + (game / "mrox_gly.dll").wstring() + L"\"",
                                   folder);
    locker.join();
    SetEnvironmentVariableW(L"TW_FAULT_EVENTS", nullptr);
    const bool locked = lock != INVALID_HANDLE_VALUE;
    if (locked) CloseHandle(lock);
    CloseHandle(loaded);
    CloseHandle(go);

    ASSERT_TRUE(run.started);
    ASSERT_TRUE(moved) << "the executable could not be moved while it runs";
    ASSERT_TRUE(locked) << "no file could be held at the executable's path";
    expect_clean_end(run, "index=1 name=\"mrox_gly\"",
                     "state=2 sequence=1 message=not started: the game does not match the mapping");
    const auto lines = log_bodies(folder);
    EXPECT_TRUE(has(lines, "[mrox_gly]   Reason: SHA-256 not computable: file not readable"));
    EXPECT_TRUE(has(lines, "[mrox_gly] unloaded (0 hooks removed)"));
}

// No temporary folder: the path it names does not exist. Every line is missing from the file
// (there is none), the module runs and shuts down as always.
TEST(FaultsInGame, TemporaryFolderMissing) {
    const fs::path folder = fresh_folder("faults_temp_missing");
    const fs::path missing = folder / "no_such_folder";
    const auto run = run_in_folder(L"tidewright64.exe --run-ms 4000 mrox_gly.dll", missing);
    ASSERT_TRUE(run.started);
    expect_clean_end(run, "index=0 name=\"mrox_gly\"", "state=0 sequence=1 message=running");
    EXPECT_FALSE(fs::exists(missing));
}

// Memory runs out inside the log and inside ticks of both channels (test_fault_mod).
TEST(FaultsInGame, OutOfMemoryInsideTheLogAndInsideTicks) {
    const fs::path folder = fresh_folder("faults_out_of_memory");
    const auto run = run_in_folder(L"tidewright64.exe --run-ms 6000 test_fault_mod.dll", folder);
    ASSERT_TRUE(run.started);
    expect_clean_end(run, "index=0 name=\"test_fault_mod\"", "state=0 sequence=1 message=running");
    auto lines = log_bodies(folder);
    // The two channels' ticks run on two threads: their lines may come in either order. The
    // mod counts a tick as it starts, so its "done" line can come before a tick's error line.
    std::string all;
    for (const auto& line : lines) all += line + "\n";
    ASSERT_EQ(lines.size(), 7u) << all << run.output;
    std::sort(lines.begin() + 3, lines.begin() + 6);
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "[test_fault_mod] loaded (game at 0x140000000, mapping 1.15.27 build 26998475)",
                         "[test_fault_mod] ", // the message there was no memory for
                         "[test_fault_mod] log without memory threw bad_alloc: yes",
                         // Registered on channel 0 first, then on channel 1.
                         "[test_fault_mod] ERROR in tick callback 1: std::bad_alloc",
                         "[test_fault_mod] ERROR in tick callback 2: std::bad_alloc",
                         "[test_fault_mod] fault mod done: ticks 1 1",
                         // channel 0's hook on the per-frame function went with the channel
                         "[test_fault_mod] unloaded (0 hooks removed)"}));
}

} // namespace
