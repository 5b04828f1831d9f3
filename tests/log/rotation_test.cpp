// The per-process rotation, seen from outside: a helper that logs through the runtime is
// copied under each executable name and run as a child with its own temporary folder.
#include "tests/log/support/child_process.hpp"
#include "tests/log/support/test_folder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

namespace {

using namespace tw::log_test;

// The trailing newline matters: the child's first appended line must start right after it. The
// array size also counts the terminating zero, so the tests use sizeof previous_run - 1 for the
// number of bytes in the file.
constexpr char previous_run[] = "12:00:00 [old_mod] previous run\n";
constexpr char older_run[] = "11:00:00 [old_mod] the run before\n";

// An empty exit_code means the child did not start or did not end in time. An empty current or old
// means that log could not be opened after the run, so tests check both before dereferencing them.
struct rotation_run {
    std::optional<DWORD> exit_code;
    std::optional<std::string> current;
    std::optional<std::string> old;
};

// Runs log_line_child copied as <name> into its own folder, with TMP at tmp; session is the
// child's session mode (see log_line_child.cpp).
rotation_run run_as(const temp_folder& folder, const std::wstring& name, const std::wstring& tmp, int lines = 1,
                    const std::wstring& session = L"") {
    const std::wstring bin = folder.subfolder(L"bin");
    const std::wstring exe = bin + name;
    // FALSE lets the copy replace one that is already there, which EachGameProcessRotatesOnce
    // needs because it runs the same name twice in one folder. This is EXPECT because ASSERT
    // cannot be used in a function that returns a value.
    EXPECT_TRUE(CopyFileW((executable_folder() + L"log_line_child.exe").c_str(), exe.c_str(), FALSE)) << GetLastError();
    rotation_run run;
    // Both TMP and TEMP are overridden, so neither leads the child to the real temporary folder.
    // run_child returns after the child has ended or its timeout has passed, and only then are the
    // two logs read.
    run.exit_code = run_child(exe, std::to_wstring(lines) + L" " + session, {{L"TMP", tmp}, {L"TEMP", tmp}});
    run.current = read_file(tmp + L"tidewright_mods.log");
    run.old = read_file(tmp + L"tidewright_mods.old.log");
    return run;
}

// Checks the time on each line and drops it, because it differs from run to run. The prefix is
// nine characters, eight for the time and one space: "12:00:00 [old_mod] previous run" becomes
// "[old_mod] previous run".
std::vector<std::string> bodies_of(const std::string& text) {
    std::vector<std::string> out;
    for (const auto& line : split_lines(text)) {
        EXPECT_TRUE(starts_with_time_part(line)) << line;
        out.push_back(line.substr(9));
    }
    return out;
}

TEST(Rotation, OnlyTheGameExecutablesRotate) {
    // The cases vary letter case, leave out the 64, and put another ending after .exe. Only the
    // full names tidewright64.exe and server64.exe, in upper or lower case, are expected to
    // rotate.
    const struct {
        const wchar_t* name;
        bool rotates;
    } cases[] = {
        {L"tidewright64.exe", true}, {L"TIDEWRIGHT64.EXE", true},      {L"server64.exe", true},
        {L"Server64.exe", true},     {L"server.exe", false},           {L"tidewright64.exe.bak", false},
        {L"tidewright.exe", false},  {L"log_line_child.exe", false},
    };
    for (const auto& c : cases) {
        const std::string name = to_utf8(c.name);
        SCOPED_TRACE(name);
        // Each case gets its own folder, so logs and executables from an earlier case cannot
        // affect it.
        temp_folder folder;
        const std::wstring tmp = folder.subfolder(L"tmp");
        ASSERT_TRUE(write_file(tmp + L"tidewright_mods.log", previous_run));
        ASSERT_TRUE(write_file(tmp + L"tidewright_mods.old.log", older_run));

        const rotation_run run = run_as(folder, c.name, tmp, 2, L"check");
        // 0: the session mutex exists after the lines; 6: no session mutex in this process.
        ASSERT_EQ(run.exit_code, std::optional<DWORD>(c.rotates ? 0 : 6));
        ASSERT_TRUE(run.current && run.old);
        const std::vector<std::string> lines = {"child " + name + " line 0", "child " + name + " line 1"};
        if (c.rotates) {
            // The old file was replaced by the previous run's; this run's lines start afresh.
            EXPECT_EQ(*run.old, previous_run);
            EXPECT_EQ(bodies_of(*run.current), lines);
        } else {
            // Without rotation both files keep their content. The current one starts with
            // previous_run byte for byte, and the child's two lines follow it.
            EXPECT_EQ(*run.old, older_run);
            ASSERT_EQ(run.current->substr(0, sizeof previous_run - 1), previous_run);
            EXPECT_EQ(bodies_of(run.current->substr(sizeof previous_run - 1)), lines);
        }
    }
}

// With no current log, the existing old log must survive. A rotation that deleted the old file
// before finding out that there is nothing to move would fail here.
TEST(Rotation, NoCurrentFileNothingToMove) {
    temp_folder folder;
    const std::wstring tmp = folder.subfolder(L"tmp");
    ASSERT_TRUE(write_file(tmp + L"tidewright_mods.old.log", older_run));
    const rotation_run run = run_as(folder, L"tidewright64.exe", tmp);
    ASSERT_EQ(run.exit_code, std::optional<DWORD>(0));
    ASSERT_TRUE(run.current && run.old);
    EXPECT_EQ(*run.old, older_run);
    EXPECT_EQ(bodies_of(*run.current), std::vector<std::string>{"child tidewright64.exe line 0"});
}

// The opposite case: the move must also work when there is no old file to replace.
TEST(Rotation, NoOldFileYet) {
    temp_folder folder;
    const std::wstring tmp = folder.subfolder(L"tmp");
    ASSERT_TRUE(write_file(tmp + L"tidewright_mods.log", previous_run));
    const rotation_run run = run_as(folder, L"server64.exe", tmp);
    ASSERT_EQ(run.exit_code, std::optional<DWORD>(0));
    ASSERT_TRUE(run.current && run.old);
    EXPECT_EQ(*run.old, previous_run);
    EXPECT_EQ(bodies_of(*run.current), std::vector<std::string>{"child server64.exe line 0"});
}

TEST(Rotation, DotsElsewhereInTheFolderPath) {
    temp_folder folder;
    // Each of the three nested folders has a dot in its name, ahead of the one in
    // tidewright_mods.log. Cutting the path at App.Data's dot, for example, would give
    // j.doe\App.old.log instead of a name inside tmp.d.
    const std::wstring tmp = folder.subfolder(L"j.doe\\App.Data\\tmp.d");
    ASSERT_TRUE(write_file(tmp + L"tidewright_mods.log", previous_run));
    const rotation_run run = run_as(folder, L"tidewright64.exe", tmp);
    ASSERT_EQ(run.exit_code, std::optional<DWORD>(0));
    ASSERT_TRUE(run.current && run.old);
    EXPECT_EQ(*run.old, previous_run);
    EXPECT_EQ(bodies_of(*run.current), std::vector<std::string>{"child tidewright64.exe line 0"});
    // Nothing was moved to a name cut at an earlier dot.
    EXPECT_FALSE(file_exists(folder.path() + L"j.old.log"));
    EXPECT_FALSE(file_exists(folder.path() + L"j.doe\\App.old.log"));
    EXPECT_FALSE(file_exists(folder.path() + L"j.doe\\App.Data\\tmp.old.log"));
}

// Previous run intact at the head of the current file, this run's lines after it, the old
// file untouched.
void expect_appended_without_rotation(const rotation_run& run, const std::vector<std::string>& lines) {
    // A failed ASSERT leaves only this helper, not the calling test, so any checks the caller
    // makes afterwards still run.
    ASSERT_TRUE(run.current && run.old);
    EXPECT_EQ(*run.old, older_run);
    ASSERT_EQ(run.current->substr(0, sizeof previous_run - 1), previous_run);
    EXPECT_EQ(bodies_of(run.current->substr(sizeof previous_run - 1)), lines);
}

TEST(Rotation, SessionHeldElsewhereKeepsOnlyTheFirstLineBackForTheWait) {
    temp_folder folder;
    const std::wstring tmp = folder.subfolder(L"tmp");
    ASSERT_TRUE(write_file(tmp + L"tidewright_mods.log", previous_run));
    ASSERT_TRUE(write_file(tmp + L"tidewright_mods.old.log", older_run));
    // The measured time covers copying the executable, starting the child and reading the logs, as
    // well as the wait itself.
    const ULONGLONG start = GetTickCount64();
    const rotation_run run = run_as(folder, L"tidewright64.exe", tmp, 3, L"held");
    const ULONGLONG elapsed = GetTickCount64() - start;
    ASSERT_EQ(run.exit_code, std::optional<DWORD>(0));
    // Not the first in the process: it waits about 3000 ms for the session, once, and appends.
    expect_appended_without_rotation(run, {"child tidewright64.exe line 0", "child tidewright64.exe line 1",
                                           "child tidewright64.exe line 2"});
    // The lower bound is 100 ms under the nominal wait, which absorbs the coarse steps of
    // GetTickCount64. If each of the three lines waited 3000 ms, the total would be about 9000 ms
    // and break the upper bound; a single wait leaves about 5500 ms for everything else.
    EXPECT_GE(elapsed, 2900u);
    EXPECT_LT(elapsed, 8500u) << "more than the first line waited";
}

TEST(Rotation, SessionNameTakenNoRotation) {
    temp_folder folder;
    const std::wstring tmp = folder.subfolder(L"tmp");
    ASSERT_TRUE(write_file(tmp + L"tidewright_mods.log", previous_run));
    ASSERT_TRUE(write_file(tmp + L"tidewright_mods.old.log", older_run));
    // The outcome must match the held session, with both lines appended and the old file
    // untouched, but no duration is checked here.
    const rotation_run run = run_as(folder, L"server64.exe", tmp, 2, L"taken");
    ASSERT_EQ(run.exit_code, std::optional<DWORD>(0));
    expect_appended_without_rotation(run, {"child server64.exe line 0", "child server64.exe line 1"});
}

TEST(Rotation, EachGameProcessRotatesOnce) {
    temp_folder folder;
    const std::wstring tmp = folder.subfolder(L"tmp");
    ASSERT_TRUE(write_file(tmp + L"tidewright_mods.log", previous_run));
    const rotation_run first = run_as(folder, L"tidewright64.exe", tmp, 3);
    ASSERT_EQ(first.exit_code, std::optional<DWORD>(0));
    const rotation_run second = run_as(folder, L"tidewright64.exe", tmp, 1);
    ASSERT_EQ(second.exit_code, std::optional<DWORD>(0));
    ASSERT_TRUE(second.current && second.old);
    EXPECT_EQ(bodies_of(*second.old), (std::vector<std::string>{"child tidewright64.exe line 0",
                                                               "child tidewright64.exe line 1",
                                                               "child tidewright64.exe line 2"}));
    EXPECT_EQ(bodies_of(*second.current), std::vector<std::string>{"child tidewright64.exe line 0"});
}

// The move to the old name while another process writes line after line: the move waits
// for a moment between two lines, so it never fails on the open file, and no line is lost.
TEST(Rotation, RotationWhileAnotherProcessLogs) {
    constexpr int writer_lines = 8000;
    // A run in which the writer ended before the rotation began tested nothing (a slow start of
    // the rotating process on a busy machine); it is made again, up to a deadline.
    const ULONGLONG runs_deadline = GetTickCount64() + 120000;
    for (int run = 0; run < 4; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        temp_folder folder;
        const std::wstring tmp = folder.subfolder(L"tmp");
        ASSERT_TRUE(write_file(tmp + L"tidewright_mods.log", previous_run));
        const std::wstring bin = folder.subfolder(L"bin");
        for (const wchar_t* name : {L"writer.exe", L"tidewright64.exe"})
            ASSERT_TRUE(CopyFileW((executable_folder() + L"log_line_child.exe").c_str(), (bin + name).c_str(), FALSE));
        const env_overrides env = {{L"TMP", tmp}, {L"TEMP", tmp}};

        child_process writer(bin + L"writer.exe", std::to_wstring(writer_lines), env);
        ASSERT_TRUE(writer.started());
        // Rotate once the writer's lines are arriving.
        const ULONGLONG deadline = GetTickCount64() + 60000;
        while (read_file(tmp + L"tidewright_mods.log").value_or("").find("child writer.exe line 0\n") == std::string::npos) {
            ASSERT_LT(GetTickCount64(), deadline) << "the writer logged nothing";
            Sleep(5);
        }
        ASSERT_EQ(run_child(bin + L"tidewright64.exe", L"1", env), std::optional<DWORD>(0));
        const bool writer_was_running = !writer.wait(0).has_value();
        ASSERT_EQ(writer.wait(120000), std::optional<DWORD>(0));
        if (!writer_was_running) {
            ASSERT_LT(GetTickCount64(), runs_deadline) << "the writer ended before the rotation in every try";
            --run;
            continue;
        }

        const auto old = read_file(tmp + L"tidewright_mods.old.log");
        const auto current = read_file(tmp + L"tidewright_mods.log");
        ASSERT_TRUE(old.has_value()) << "the file was not moved";
        ASSERT_TRUE(current.has_value());
        EXPECT_EQ(old->substr(0, sizeof previous_run - 1), previous_run);
        EXPECT_EQ(current->find("previous run"), std::string::npos);
        std::vector<int> seen(writer_lines, 0);
        int rotating_lines = 0;
        for (const std::string& line : bodies_of(old->substr(sizeof previous_run - 1) + *current)) {
            int index = -1;
            if (line == "child tidewright64.exe line 0") ++rotating_lines;
            else if (std::sscanf(line.c_str(), "child writer.exe line %d", &index) == 1 && index >= 0 &&
                     index < writer_lines)
                ++seen[index];
            else ADD_FAILURE() << "torn or unknown line: " << line;
        }
        EXPECT_EQ(rotating_lines, 1);
        EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), writer_lines) << "lines lost or doubled";
        EXPECT_NE(current->find("child tidewright64.exe line 0\n"), std::string::npos);
    }
}

} // namespace
