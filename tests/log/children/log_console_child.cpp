// Opens the mod console in a process of its own and reports what it saw:
//   log_console_child open <results>      open_console, then title, window, close item,
//                                         visibility, and the logged lines read back
//   log_console_child ctrl <results>      Ctrl+C and Ctrl+Break after open_console: survives
//   log_console_child close <results>     a close event after open_console: passed on to the
//                                         default handling, which ends the process
//   log_console_child removed <results>   the same after remove_console_ctrl_handler: Ctrl+C
//                                         ends the process
//   log_console_child retired <results>   remove_console_ctrl_handler before open_console: the
//                                         handler is never added, Ctrl+C ends the process
//   log_console_child unloaded <results>  a module DLL opens the console, removes its handler
//                                         and is unloaded; then Ctrl+C ends the process
//   log_console_child served <results>    open_console with the settings served by this child
//                                         on a pipe (APPDATA is "\\.\pipe"); reports whether
//                                         they were read
//   log_console_child order <results>     a line whose file write is held up (this child owns
//                                         the append mutex): already on the console, not yet
//                                         in the file
//   log_console_child open_null <results>     open, with a null standard output handle
//   log_console_child locked <results>    another thread logs while open_console reads the
//                                         settings (a pipe this child serves; APPDATA is
//                                         "\\.\pipe"): the line waits for the console
//   log_console_child open_invalid <results>  open, with INVALID_HANDLE_VALUE as standard output
//   log_console_child file_locked <results>   the log file is held against writing by the
//                                         parent: a line reaches the console only; once the
//                                         parent lets go (events named by TW_TEST_EVENTS), the
//                                         next line reaches both
// Exit codes: 0 done, 2 bad arguments, 3 the module did not load, 7 survived a Ctrl+C that
// should have ended it.
#include "runtime/log/append_platform.hpp"
#include "runtime/log/log.hpp"
#include "runtime/log/log_file.hpp"
#include "tests/log/children/child_report.hpp"
#include "tests/log/children/test_module_api.hpp"
#include "tests/log/support/test_folder.hpp"
#include "tw/mod.hpp"

#include <windows.h>

#include <atomic>
#include <cwchar>
#include <string>
#include <thread>

namespace {

using tw::log_test::child_report;

constexpr char title[] = "Tidewright Mods";
// Non-ASCII on purpose: the console receives UTF-16 converted from the UTF-8 line.
constexpr char first_text[] = "console line one \xC3\xA9t\xC3\xA9";
constexpr wchar_t first_wide[] = L"console line one \u00e9t\u00e9";
constexpr char second_text[] = "console line two";

std::atomic<int> seen_ctrl_c{0};
std::atomic<int> seen_ctrl_break{0};
std::atomic<int> seen_ctrl_close{0};
child_report* observer_report = nullptr;

// Registered after the module's handler, so the platform asks it first; it notes the event
// and passes it on to the module's handler.
BOOL WINAPI observing_handler(DWORD event) {
    if (observer_report != nullptr) observer_report->put("observed", static_cast<long long>(event));
    if (event == CTRL_C_EVENT) ++seen_ctrl_c;
    if (event == CTRL_BREAK_EVENT) ++seen_ctrl_break;
    if (event == CTRL_CLOSE_EVENT) ++seen_ctrl_close;
    return FALSE;
}

// Delivers a console event through the platform's own dispatcher (kernelbase's CtrlRoutine,
// the routine the system starts a thread on for every console event) when the console
// cannot generate it itself: Wine's consoles raise Ctrl+C only.
bool dispatch_ctrl_event(DWORD event) {
    const HMODULE kernelbase = GetModuleHandleW(L"kernelbase.dll");
    const auto routine = kernelbase != nullptr
                             ? tw::log_test::module_export<LPTHREAD_START_ROUTINE>(kernelbase, "CtrlRoutine")
                             : nullptr;
    if (routine == nullptr) return false;
    const HANDLE thread = CreateThread(nullptr, 0, routine, reinterpret_cast<void*>(static_cast<ULONG_PTR>(event)), 0,
                                       nullptr);
    if (thread == nullptr) return false;
    CloseHandle(thread);
    return true;
}

bool wait_for(const std::atomic<int>& counter, int at_least, DWORD timeout_ms) {
    const ULONGLONG end = GetTickCount64() + timeout_ms;
    while (counter.load() < at_least) {
        if (GetTickCount64() > end) return false;
        Sleep(10);
    }
    return true;
}

std::wstring screen_text() {
    const HANDLE screen = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      nullptr, OPEN_EXISTING, 0, nullptr);
    if (screen == INVALID_HANDLE_VALUE) return {};
    std::wstring text;
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (GetConsoleScreenBufferInfo(screen, &info)) {
        const DWORD cells = static_cast<DWORD>(info.dwSize.X) * static_cast<DWORD>(info.dwSize.Y);
        text.assign(cells, L' ');
        DWORD read = 0;
        ReadConsoleOutputCharacterW(screen, text.data(), cells, COORD{0, 0}, &read);
        text.resize(read);
    }
    CloseHandle(screen);
    return text;
}

// The settings file as this child serves it, when APPDATA is "\\.\pipe".
HANDLE serve_settings() {
    return CreateNamedPipeW(L"\\\\.\\pipe\\OrreryModdingLauncher\\settings.json", PIPE_ACCESS_OUTBOUND,
                            PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr);
}

int served_mode(child_report& report) {
    const HANDLE pipe = serve_settings();
    if (pipe == INVALID_HANDLE_VALUE) return 2;
    std::atomic<bool> read{false};
    // Ends with the process when nobody asks for the settings.
    std::thread([&] {
        if (!ConnectNamedPipe(pipe, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) return;
        read = true;
        constexpr char settings[] = R"({"hideConsole": false})";
        DWORD written = 0;
        WriteFile(pipe, settings, sizeof settings - 1, &written, nullptr);
    }).detach();
    report.put("open", tw::log::open_console(title, sizeof title - 1) ? 1 : 0);
    report.put("settings_read", read ? 1 : 0);
    if (const HWND window = GetConsoleWindow()) report.put("visible", IsWindowVisible(window) ? 1 : 0);
    ExitProcess(0);
}

int locked_mode(child_report& report) {
    const HANDLE pipe = serve_settings();
    if (pipe == INVALID_HANDLE_VALUE) return 2;
    std::atomic<bool> logged{false};
    std::thread opener([&] { report.put("open", tw::log::open_console(title, sizeof title - 1) ? 1 : 0); });
    // Connected: open_console is in its settings read now, with log_lock held.
    if (!ConnectNamedPipe(pipe, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) report.put("connect_failed", 1);
    std::thread logger([&] {
        tw::mod::log("%s", second_text);
        logged = true;
    });
    Sleep(500);
    report.put("logged_while_opening", logged ? 1 : 0);
    constexpr char settings[] = R"({"hideConsole": false})";
    DWORD written = 0;
    WriteFile(pipe, settings, sizeof settings - 1, &written, nullptr);
    opener.join();
    logger.join();
    CloseHandle(pipe);
    report.put("screen_second", screen_text().find(L"console line two") != std::wstring::npos ? 1 : 0);
    if (const HWND window = GetConsoleWindow()) report.put("visible", IsWindowVisible(window) ? 1 : 0);
    return 0;
}

int order_mode(child_report& report) {
    report.put("open", tw::log::open_console(title, sizeof title - 1) ? 1 : 0);
    wchar_t folder[MAX_PATH + 1] = {};
    GetTempPathW(MAX_PATH + 1, folder);
    const std::wstring log_file = std::wstring(folder) + L"tidewright_mods.log";
    // Under Wine, as the worker thread learns it: lines take the log file's append mutex.
    tw::log::learn_append_platform();
    wchar_t name[64];
    if (!tw::log::append_mutex_name_for(log_file.c_str(), name, 64)) return 2;
    const HANDLE append = CreateMutexW(nullptr, FALSE, name);
    if (append == nullptr || WaitForSingleObject(append, 5000) != WAIT_OBJECT_0) return 2;
    std::thread logger([] { tw::mod::log("%s", second_text); });
    Sleep(100); // inside the line's bounded wait for the append mutex
    report.put("screen_while_held", screen_text().find(L"console line two") != std::wstring::npos ? 1 : 0);
    report.put("file_while_held", tw::log_test::file_exists(log_file) ? 1 : 0);
    ReleaseMutex(append);
    logger.join();
    report.put("file_after", tw::log_test::file_exists(log_file) ? 1 : 0);
    return 0;
}

int file_locked_mode(child_report& report) {
    wchar_t suffix[64] = {};
    if (GetEnvironmentVariableW(L"TW_TEST_EVENTS", suffix, 64) == 0) return 2;
    const HANDLE logged = OpenEventW(EVENT_MODIFY_STATE, FALSE, (std::wstring(L"Local\\tw_test_logged_") + suffix).c_str());
    const HANDLE unlocked = OpenEventW(SYNCHRONIZE, FALSE, (std::wstring(L"Local\\tw_test_unlocked_") + suffix).c_str());
    if (logged == nullptr || unlocked == nullptr) return 2;
    report.put("open", tw::log::open_console(title, sizeof title - 1) ? 1 : 0);
    tw::mod::log("%s", first_text);
    report.put("screen_first", screen_text().find(first_wide) != std::wstring::npos ? 1 : 0);
    SetEvent(logged);
    if (WaitForSingleObject(unlocked, 60000) != WAIT_OBJECT_0) return 2;
    tw::mod::log("%s", second_text);
    report.put("screen_second", screen_text().find(L"console line two") != std::wstring::npos ? 1 : 0);
    return 0;
}

int open_mode(child_report& report) {
    const HWND before = GetConsoleWindow();
    report.put("had_console", before != nullptr ? 1 : 0);
    report.put("open", tw::log::open_console(title, sizeof title - 1) ? 1 : 0);
    tw::mod::log("%s", first_text);
    tw::mod::log("%s", second_text);

    wchar_t console_title[256] = {};
    GetConsoleTitleW(console_title, 256);
    report.put("title", tw::log_test::to_utf8(console_title));
    const HWND window = GetConsoleWindow();
    report.put("window", window != nullptr ? 1 : 0);
    if (window != nullptr) {
        wchar_t text[256] = {};
        GetWindowTextW(window, text, 256);
        report.put("window_text", tw::log_test::to_utf8(text));
        const HMENU menu = GetSystemMenu(window, FALSE);
        report.put("system_menu", menu != nullptr ? 1 : 0);
        if (menu != nullptr)
            report.put("close_item", GetMenuState(menu, SC_CLOSE, MF_BYCOMMAND) != static_cast<UINT>(-1) ? 1 : 0);
        report.put("visible", IsWindowVisible(window) ? 1 : 0);
    }
    const std::wstring screen = screen_text();
    report.put("screen_first", screen.find(first_wide) != std::wstring::npos ? 1 : 0);
    report.put("screen_second", screen.find(L"console line two") != std::wstring::npos ? 1 : 0);
    // The mod's prefix is not set here, so the text follows the time directly.
    report.put("screen_unbracketed", screen.find(L" console line two") != std::wstring::npos ? 1 : 0);

    report.put("second_open", tw::log::open_console(title, sizeof title - 1) ? 1 : 0);
    if (window != nullptr) report.put("visible_after_second", IsWindowVisible(window) ? 1 : 0);
    return 0;
}

int ctrl_mode(child_report& report) {
    report.put("open", tw::log::open_console(title, sizeof title - 1) ? 1 : 0);
    SetConsoleCtrlHandler(observing_handler, TRUE);
    report.put("generated_c", GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0) ? 1 : 0);
    report.put("seen_c", wait_for(seen_ctrl_c, 1, 5000) ? 1 : 0);
    Sleep(300); // room for the default handling, had the module's handler not taken it
    if (GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, 0))
        report.put("break_by", "console");
    else if (dispatch_ctrl_event(CTRL_BREAK_EVENT))
        report.put("break_by", "dispatcher");
    report.put("seen_break", wait_for(seen_ctrl_break, 1, 5000) ? 1 : 0);
    Sleep(300);
    report.put("survived", 1);
    return 0;
}

int close_mode(child_report& report) {
    report.put("open", tw::log::open_console(title, sizeof title - 1) ? 1 : 0);
    SetConsoleCtrlHandler(observing_handler, TRUE);
    observer_report = &report;
    // The default handling may end the process before a line after this one is written.
    if (!dispatch_ctrl_event(CTRL_CLOSE_EVENT)) report.put("dispatch_failed", 1);
    wait_for(seen_ctrl_close, 1, 20000);
    Sleep(20000); // as for Ctrl+C below: a process the default handling ends never waits this long
    report.put("survived", 1);
    return 7;
}

int ctrl_c_should_end(child_report& report) {
    SetConsoleCtrlHandler(observing_handler, TRUE);
    observer_report = &report;
    // The event's own thread may end the process before the call below returns, so the attempt
    // is noted first; "observed" then shows that the event arrived.
    report.put("generating_c", 1);
    report.put("generated_c", GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0) ? 1 : 0);
    // The default handling ends the process from the event's own thread; on a loaded machine
    // that can take seconds, and a process that ends sooner never waits this long.
    wait_for(seen_ctrl_c, 1, 20000);
    Sleep(20000);
    report.put("survived", 1);
    return 7;
}

int removed_mode(child_report& report) {
    report.put("open", tw::log::open_console(title, sizeof title - 1) ? 1 : 0);
    tw::log::remove_console_ctrl_handler();
    return ctrl_c_should_end(report);
}

int retired_mode(child_report& report) {
    tw::log::remove_console_ctrl_handler();
    report.put("open", tw::log::open_console(title, sizeof title - 1) ? 1 : 0);
    return ctrl_c_should_end(report);
}

int unloaded_mode(child_report& report) {
    const std::wstring folder = tw::log_test::executable_folder();
    tw::log_test::test_module module = tw::log_test::load_test_module(folder + L"log_module_a.dll");
    if (!module.loaded()) return 3;
    report.put("open", module.open_console());
    module.remove_ctrl_handler();
    FreeLibrary(module.handle);
    report.put("unloaded", GetModuleHandleW(L"log_module_a.dll") == nullptr ? 1 : 0);
    return ctrl_c_should_end(report);
}

} // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 3) return 2;
    child_report report(argv[2]);
    const std::wstring mode = argv[1];
    if (mode == L"open") return open_mode(report);
    // The console is reached through "CONOUT$" when the standard output handle is unusable.
    if (mode == L"open_null") return SetStdHandle(STD_OUTPUT_HANDLE, nullptr) ? open_mode(report) : 2;
    if (mode == L"open_invalid")
        return SetStdHandle(STD_OUTPUT_HANDLE, INVALID_HANDLE_VALUE) ? open_mode(report) : 2;
    if (mode == L"locked") return locked_mode(report);
    if (mode == L"served") return served_mode(report);
    if (mode == L"order") return order_mode(report);
    if (mode == L"file_locked") return file_locked_mode(report);
    if (mode == L"ctrl") return ctrl_mode(report);
    if (mode == L"close") return close_mode(report);
    if (mode == L"removed") return removed_mode(report);
    if (mode == L"retired") return retired_mode(report);
    if (mode == L"unloaded") return unloaded_mode(report);
    return 2;
}
