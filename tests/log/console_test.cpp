// The mod console in processes of its own under the test display: a process started without
// a console gets a window from AllocConsole; one started with a console adopts it. The child
// reports what it saw in a results file.
#include "tests/log/support/child_process.hpp"
#include "tests/log/support/test_folder.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <atomic>
#include <thread>

namespace {

using namespace tw::log_test;

// How the platform's default handling ends a process on a console event: Windows with
// STATUS_CONTROL_C_EXIT, Wine with 0. The helper's own ways out are 3 and 7.
bool ended_by_default_handling(const std::optional<DWORD>& code) {
    return code == 0xC000013Au || code == 0u;
}

struct console_run {
    std::optional<DWORD> exit_code;
    std::map<std::string, std::string> results;
    std::optional<std::string> log;
};

class Console : public ::testing::Test {
protected:
    console_run run(const std::wstring& mode, DWORD flags, env_overrides extra = {}, HANDLE std_output = nullptr) {
        const std::wstring results = folder_.path() + mode + L".results";
        const std::wstring tmp = folder_.subfolder(L"tmp_" + mode);
        env_overrides env = {{L"TMP", tmp}, {L"TEMP", tmp}, {L"APPDATA", appdata_}, {L"TW_HIDE_CONSOLE", std::nullopt}};
        env.insert(env.end(), extra.begin(), extra.end());
        console_run r;
        child_process child(executable_folder() + L"log_console_child.exe", mode + L" \"" + results + L"\"", env,
                            flags, std_output);
        r.exit_code = child.wait(60000);
        r.results = read_results(results);
        r.log = read_file(tmp + L"tidewright_mods.log");
        return r;
    }

    void write_settings(const std::string& bytes) {
        const std::wstring dir = folder_.subfolder(L"appdata\\OrreryModdingLauncher");
        ASSERT_TRUE(write_file(dir + L"settings.json", bytes));
    }

    static std::string value(const console_run& r, const char* key) {
        const auto it = r.results.find(key);
        return it == r.results.end() ? "<missing>" : it->second;
    }

    // A Ctrl+C that no handler of the module takes: the observer saw it and the default
    // handling ended the process, possibly before GenerateConsoleCtrlEvent returned to report
    // its result.
    static void expect_ctrl_c_ended_the_process(const console_run& r) {
        EXPECT_EQ(value(r, "generating_c"), "1");
        EXPECT_NE(value(r, "generated_c"), "0");
        EXPECT_EQ(value(r, "observed"), "0");
        EXPECT_EQ(value(r, "survived"), "<missing>");
    }

    temp_folder folder_;
    std::wstring appdata_ = folder_.subfolder(L"appdata").substr(0, folder_.subfolder(L"appdata").size() - 1);
};

// The console window belongs to the console host's process. Wine gives no system menu for
// another process's window (GetSystemMenu returns null there, in open_console too), so the
// close item can only be checked where the platform hands out the menu.
void expect_no_close_item(const console_run& r) {
    const auto menu = r.results.find("system_menu");
    ASSERT_NE(menu, r.results.end());
    if (menu->second == "1") {
        const auto item = r.results.find("close_item");
        ASSERT_NE(item, r.results.end());
        EXPECT_EQ(item->second, "0") << "the close item is still in the system menu";
    } else {
        std::printf("note: no system menu for the console window here; close item not checked\n");
    }
}

void expect_lines_in_log(const console_run& r) {
    ASSERT_TRUE(r.log.has_value());
    const auto lines = split_lines(*r.log);
    ASSERT_EQ(lines.size(), 2u) << *r.log;
    EXPECT_EQ(lines[0].substr(9), "console line one \xC3\xA9t\xC3\xA9");
    EXPECT_EQ(lines[1].substr(9), "console line two");
}

TEST_F(Console, WithoutConsoleAWindowIsMade) {
    const console_run r = run(L"open", DETACHED_PROCESS);
    ASSERT_EQ(r.exit_code, std::optional<DWORD>(0));
    EXPECT_EQ(value(r, "had_console"), "0");
    EXPECT_EQ(value(r, "open"), "1");
    EXPECT_EQ(value(r, "window"), "1");
    EXPECT_EQ(value(r, "title"), "Tidewright Mods");
    EXPECT_EQ(value(r, "window_text"), "Tidewright Mods");
    expect_no_close_item(r);
    EXPECT_EQ(value(r, "visible"), "1");
    EXPECT_EQ(value(r, "screen_first"), "1");
    EXPECT_EQ(value(r, "screen_second"), "1");
    EXPECT_EQ(value(r, "screen_unbracketed"), "1");
    EXPECT_EQ(value(r, "second_open"), "1");
    EXPECT_EQ(value(r, "visible_after_second"), "1");
    expect_lines_in_log(r);
}

TEST_F(Console, HiddenByTheVariable) {
    const console_run r = run(L"open", DETACHED_PROCESS, {{L"TW_HIDE_CONSOLE", L"1"}});
    ASSERT_EQ(r.exit_code, std::optional<DWORD>(0));
    EXPECT_EQ(value(r, "open"), "1");
    EXPECT_EQ(value(r, "window"), "1");
    EXPECT_EQ(value(r, "visible"), "0");
    expect_no_close_item(r);
    EXPECT_EQ(value(r, "title"), "Tidewright Mods");
    EXPECT_EQ(value(r, "screen_first"), "1"); // hidden, but the lines still reach it
    EXPECT_EQ(value(r, "visible_after_second"), "0");
    expect_lines_in_log(r);
}

TEST_F(Console, HiddenByTheLauncherSetting) {
    write_settings("{\r\n  \"hideConsole\": true\r\n}\r\n");
    const console_run r = run(L"open", DETACHED_PROCESS, {{L"TW_HIDE_CONSOLE", L"0"}});
    ASSERT_EQ(r.exit_code, std::optional<DWORD>(0));
    EXPECT_EQ(value(r, "open"), "1");
    EXPECT_EQ(value(r, "window"), "1");
    EXPECT_EQ(value(r, "visible"), "0");
    expect_lines_in_log(r);
}

TEST_F(Console, ShownWhenTheSettingSaysFalse) {
    write_settings(R"({"hideConsole": false})");
    const console_run r = run(L"open", DETACHED_PROCESS);
    ASSERT_EQ(r.exit_code, std::optional<DWORD>(0));
    EXPECT_EQ(value(r, "visible"), "1");
}

// A folder where the settings file should be: it cannot be read as a file, so it does not
// hide the window; the lines are logged as always.
TEST_F(Console, SettingsFileIsAFolderNotHidden) {
    folder_.subfolder(L"appdata\\OrreryModdingLauncher\\settings.json");
    const console_run r = run(L"open", DETACHED_PROCESS);
    ASSERT_EQ(r.exit_code, std::optional<DWORD>(0));
    EXPECT_EQ(value(r, "open"), "1");
    EXPECT_EQ(value(r, "window"), "1");
    EXPECT_EQ(value(r, "visible"), "1");
    expect_lines_in_log(r);
}

// The settings file opens but cannot be read: served by this process on a named pipe (APPDATA
// is "\\.\pipe") that is cut as soon as the child connects. Not hidden; the lines are logged.
TEST_F(Console, SettingsFileUnreadableNotHidden) {
    const HANDLE pipe = CreateNamedPipeW(L"\\\\.\\pipe\\OrreryModdingLauncher\\settings.json",
                                         PIPE_ACCESS_OUTBOUND | FILE_FLAG_OVERLAPPED, PIPE_TYPE_BYTE | PIPE_WAIT, 1,
                                         4096, 4096, 0, nullptr);
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
    const HANDLE connected_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    OVERLAPPED overlapped{};
    overlapped.hEvent = connected_event;
    std::atomic<bool> connected{false};
    std::thread cutter([&] {
        // Bounded: the thread ends whether or not the child ever connects.
        const BOOL at_once = ConnectNamedPipe(pipe, &overlapped);
        const DWORD error = GetLastError();
        if (!at_once && error == ERROR_IO_PENDING) {
            connected = WaitForSingleObject(connected_event, 60000) == WAIT_OBJECT_0;
            if (!connected) CancelIo(pipe);
        } else {
            connected = at_once || error == ERROR_PIPE_CONNECTED;
        }
        if (connected) DisconnectNamedPipe(pipe);
    });
    const console_run r = run(L"open", DETACHED_PROCESS, {{L"APPDATA", L"\\\\.\\pipe"}});
    if (!connected) CancelIoEx(pipe, &overlapped);
    cutter.join();
    CloseHandle(pipe);
    CloseHandle(connected_event);

    ASSERT_EQ(r.exit_code, std::optional<DWORD>(0));
    EXPECT_TRUE(connected) << "the child never opened the settings";
    EXPECT_EQ(value(r, "open"), "1");
    EXPECT_EQ(value(r, "visible"), "1");
    expect_lines_in_log(r);
}

TEST_F(Console, AnExistingConsoleIsAdopted) {
    const console_run r = run(L"open", CREATE_NEW_CONSOLE);
    ASSERT_EQ(r.exit_code, std::optional<DWORD>(0));
    EXPECT_EQ(value(r, "had_console"), "1");
    EXPECT_EQ(value(r, "open"), "1");
    EXPECT_EQ(value(r, "title"), "Tidewright Mods");
    EXPECT_EQ(value(r, "screen_first"), "1");
    EXPECT_EQ(value(r, "screen_second"), "1");
    if (value(r, "window") == "1") expect_no_close_item(r);
    expect_lines_in_log(r);
}

TEST_F(Console, UnusableStandardOutputConsoleReachedDirectly) {
    for (const wchar_t* mode : {L"open_null", L"open_invalid"}) {
        SCOPED_TRACE(to_utf8(mode));
        const console_run r = run(mode, CREATE_NEW_CONSOLE);
        ASSERT_EQ(r.exit_code, std::optional<DWORD>(0));
        EXPECT_EQ(value(r, "had_console"), "1");
        EXPECT_EQ(value(r, "open"), "1");
        EXPECT_EQ(value(r, "title"), "Tidewright Mods");
        EXPECT_EQ(value(r, "screen_first"), "1");
        EXPECT_EQ(value(r, "screen_second"), "1");
        expect_lines_in_log(r);
    }
}

TEST_F(Console, LineLoggedWhileOpeningWaitsAndIsShown) {
    const console_run r = run(L"locked", DETACHED_PROCESS, {{L"APPDATA", L"\\\\.\\pipe"}});
    ASSERT_EQ(r.exit_code, std::optional<DWORD>(0));
    EXPECT_EQ(value(r, "connect_failed"), "<missing>");
    EXPECT_EQ(value(r, "open"), "1");
    EXPECT_EQ(value(r, "logged_while_opening"), "0") << "a line got through while the console was being opened";
    EXPECT_EQ(value(r, "screen_second"), "1");
    EXPECT_EQ(value(r, "visible"), "1"); // the settings served said false
    ASSERT_TRUE(r.log.has_value());
    EXPECT_EQ(r.log->substr(9), "console line two\n");
}

TEST_F(Console, VariableOneHidesWithoutReadingTheSettings) {
    const struct {
        const wchar_t* variable;
        const char* settings_read;
        const char* visible;
    } cases[] = {{L"1", "0", "0"}, {L"0", "1", "1"}, {L"12345678", "1", "1"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(to_utf8(c.variable));
        const console_run r =
            run(L"served", DETACHED_PROCESS, {{L"APPDATA", L"\\\\.\\pipe"}, {L"TW_HIDE_CONSOLE", c.variable}});
        ASSERT_EQ(r.exit_code, std::optional<DWORD>(0));
        EXPECT_EQ(value(r, "open"), "1");
        EXPECT_EQ(value(r, "settings_read"), c.settings_read);
        EXPECT_EQ(value(r, "visible"), c.visible);
    }
}

TEST_F(Console, ConsoleFirstThenFile) {
    const console_run r = run(L"order", DETACHED_PROCESS);
    ASSERT_EQ(r.exit_code, std::optional<DWORD>(0));
    EXPECT_EQ(value(r, "open"), "1");
    EXPECT_EQ(value(r, "screen_while_held"), "1");
    EXPECT_EQ(value(r, "file_while_held"), "0");
    EXPECT_EQ(value(r, "file_after"), "1");
    ASSERT_TRUE(r.log.has_value());
    EXPECT_EQ(r.log->substr(9), "console line two\n");
}

// The log file held by another process against writing: the line still reaches the console
// and is missing from the file; the next line, after the holder let go, reaches both.
TEST_F(Console, LogFileLockedByAnotherProcessLineStillOnTheConsole) {
    const std::wstring tmp = folder_.subfolder(L"tmp_file_locked");
    const std::wstring log_path = tmp + L"tidewright_mods.log";
    HANDLE lock = CreateFileW(log_path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(lock, INVALID_HANDLE_VALUE);
    const std::wstring suffix = std::to_wstring(GetCurrentProcessId()) + L"_" + std::to_wstring(GetTickCount64());
    const HANDLE logged = CreateEventW(nullptr, TRUE, FALSE, (L"Local\\tw_test_logged_" + suffix).c_str());
    const HANDLE unlocked = CreateEventW(nullptr, TRUE, FALSE, (L"Local\\tw_test_unlocked_" + suffix).c_str());
    ASSERT_NE(logged, nullptr);
    ASSERT_NE(unlocked, nullptr);

    const std::wstring results = folder_.path() + L"file_locked.results";
    const env_overrides env = {{L"TMP", tmp}, {L"TEMP", tmp}, {L"APPDATA", appdata_}, {L"TW_HIDE_CONSOLE", std::nullopt},
                               {L"TW_TEST_EVENTS", suffix}};
    child_process child(executable_folder() + L"log_console_child.exe", L"file_locked \"" + results + L"\"", env,
                        DETACHED_PROCESS);
    ASSERT_TRUE(child.started());
    const DWORD waited = WaitForSingleObject(logged, 60000);
    DWORD size_while_locked = 1;
    if (waited == WAIT_OBJECT_0) size_while_locked = GetFileSize(lock, nullptr);
    CloseHandle(lock);
    SetEvent(unlocked);
    const auto exit_code = child.wait(60000);
    CloseHandle(logged);
    CloseHandle(unlocked);

    ASSERT_EQ(waited, WAIT_OBJECT_0) << "the child did not log its first line";
    ASSERT_EQ(exit_code, std::optional<DWORD>(0));
    const auto r = read_results(results);
    EXPECT_EQ(r.at("open"), "1");
    EXPECT_EQ(r.at("screen_first"), "1") << "the line did not reach the console";
    EXPECT_EQ(r.at("screen_second"), "1");
    EXPECT_EQ(size_while_locked, 0u) << "a line reached the locked file";
    const auto log = read_file(log_path);
    ASSERT_TRUE(log.has_value());
    const auto lines = split_lines(*log);
    ASSERT_EQ(lines.size(), 1u) << *log;
    EXPECT_EQ(lines[0].substr(9), "console line two");
}

TEST_F(Console, AdoptedConsoleIsHiddenWhenAsked) {
    const console_run r = run(L"open", CREATE_NEW_CONSOLE, {{L"TW_HIDE_CONSOLE", L"1"}});
    ASSERT_EQ(r.exit_code, std::optional<DWORD>(0));
    EXPECT_EQ(value(r, "open"), "1");
    if (value(r, "window") == "1") {
        EXPECT_EQ(value(r, "visible"), "0");
    }
    expect_lines_in_log(r);
}

TEST_F(Console, RedirectedOutputLinesStillReachTheLog) {
    const std::wstring out_path = folder_.path() + L"stdout.txt";
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    const HANDLE out = CreateFileW(out_path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                   CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(out, INVALID_HANDLE_VALUE);
    const console_run r = run(L"open", 0, {}, out);
    CloseHandle(out);
    ASSERT_EQ(r.exit_code, std::optional<DWORD>(0));
    // Whether a console could be had depends on the platform; the lines reach the log file
    // either way, and nothing of them leaks into the redirected output.
    EXPECT_NE(value(r, "open"), "<missing>");
    expect_lines_in_log(r);
    EXPECT_EQ(read_file(out_path), std::optional<std::string>(""));
}

TEST_F(Console, CtrlCAndCtrlBreakAreHandled) {
    const console_run r = run(L"ctrl", DETACHED_PROCESS);
    EXPECT_EQ(r.exit_code, std::optional<DWORD>(0));
    EXPECT_EQ(value(r, "open"), "1");
    EXPECT_EQ(value(r, "generated_c"), "1");
    EXPECT_EQ(value(r, "seen_c"), "1"); // the event did arrive
    EXPECT_NE(value(r, "break_by"), "<missing>");
    EXPECT_EQ(value(r, "seen_break"), "1");
    EXPECT_EQ(value(r, "survived"), "1");
}

TEST_F(Console, CloseEventIsPassedOn) {
    const console_run r = run(L"close", DETACHED_PROCESS);
    EXPECT_EQ(value(r, "open"), "1");
    EXPECT_EQ(value(r, "dispatch_failed"), "<missing>");
    EXPECT_EQ(value(r, "observed"), "2");
    EXPECT_EQ(value(r, "survived"), "<missing>");
    EXPECT_TRUE(ended_by_default_handling(r.exit_code)) << r.exit_code.value_or(999);
}

TEST_F(Console, AfterRemovalCtrlCEndsTheProcess) {
    const console_run r = run(L"removed", DETACHED_PROCESS);
    EXPECT_EQ(value(r, "open"), "1");
    expect_ctrl_c_ended_the_process(r);
    EXPECT_TRUE(ended_by_default_handling(r.exit_code)) << r.exit_code.value_or(999);
}

TEST_F(Console, RemovedBeforeOpeningIsNeverAdded) {
    const console_run r = run(L"retired", DETACHED_PROCESS);
    EXPECT_EQ(value(r, "open"), "1");
    expect_ctrl_c_ended_the_process(r);
    EXPECT_TRUE(ended_by_default_handling(r.exit_code)) << r.exit_code.value_or(999);
}

TEST_F(Console, UnloadedModuleLeavesNoHandlerBehind) {
    const console_run r = run(L"unloaded", DETACHED_PROCESS);
    EXPECT_EQ(value(r, "open"), "1");
    EXPECT_EQ(value(r, "unloaded"), "1");
    expect_ctrl_c_ended_the_process(r);
    // Ended by the default handling, not by a call into the unloaded module's code.
    EXPECT_TRUE(ended_by_default_handling(r.exit_code)) << r.exit_code.value_or(999);
}

} // namespace
