// The mod console: opening or adopting the process's console window, its control handler
// and the hide decision.
#include "runtime/log/console.hpp"

#include "runtime/log/hide_console_rules.hpp"
#include "runtime/log/log.hpp"
#include "runtime/log/log_file.hpp"
#include "runtime/log/log_line.hpp"
#include "runtime/log/log_state.hpp"
#include "runtime/core/unique_handle.hpp"

#include <atomic>
#include <string>
#include <vector>

namespace tw::log {

constinit void* console_out = nullptr;

namespace {

constexpr DWORD appdata_units = 260;

// console_out was opened by this module (CONOUT$), not taken from the process: it is closed
// when the module unloads. Guarded by log_lock.
constinit bool console_out_owned = false;

// This module's handler in the platform's list: not yet added, added, or retired for good
// (the module's code is about to go). Used without log_lock: remove_console_ctrl_handler may
// run on the loader's thread, also while the worker thread is still opening the console.
enum class handler_state { none, added, retired };
constinit std::atomic<handler_state> ctrl_handler{handler_state::none};

void add_ctrl_handler() {
    auto expected = handler_state::none;
    if (!ctrl_handler.compare_exchange_strong(expected, handler_state::added)) return;
    if (!SetConsoleCtrlHandler(console_ctrl_handler, TRUE)) {
        expected = handler_state::added;
        ctrl_handler.compare_exchange_strong(expected, handler_state::none);
        return;
    }
    // Retired while it was being added: take it out again, so it cannot outlive the module.
    if (ctrl_handler.load() == handler_state::retired) SetConsoleCtrlHandler(console_ctrl_handler, FALSE);
}

bool usable(HANDLE handle) {
    return handle != nullptr && handle != INVALID_HANDLE_VALUE;
}

void hide_console_window() {
    if (const HWND window = GetConsoleWindow()) ShowWindow(window, SW_HIDE);
}

// The whole value of an environment variable; empty when it is unset or empty.
std::wstring read_environment(const wchar_t* name, DWORD first_units) {
    std::wstring value(first_units, L'\0');
    // The value may change between the calls; a few rounds settle it.
    for (int round = 0; round < 4; ++round) {
        const DWORD r = GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
        if (r == 0) return {};
        if (r < value.size()) {
            value.resize(r);
            return value;
        }
        value.assign(r, L'\0'); // r is the size needed, terminating NUL included
    }
    return {};
}

} // namespace

BOOL WINAPI console_ctrl_handler(DWORD event) {
    // CTRL_C_EVENT (0) and CTRL_BREAK_EVENT (1) must not end the game; close, log-off and
    // shutdown go on to the next handler.
    return event < 2 ? TRUE : FALSE;
}

bool read_hide_console_setting(const wchar_t* path) {
    if (path == nullptr) return false;
    const unique_handle file(CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) return false;
    std::vector<char> bytes(settings_read_limit + 1);
    DWORD read = 0;
    if (!ReadFile(file.get(), bytes.data(), static_cast<DWORD>(settings_read_limit), &read, nullptr))
        return false;
    return settings_say_hide(bytes.data(), read);
}

bool should_hide_console() {
    wchar_t value[hide_variable_units] = {};
    const DWORD length = GetEnvironmentVariableW(hide_console_variable, value, hide_variable_units);
    if (hide_variable_says_hide(value, length)) return true;

    // APPDATA is read whole, whatever its length: the settings file lives below that folder,
    // and a cut value would name another one.
    std::wstring path = read_environment(appdata_variable, appdata_units);
    if (path.empty()) return false;
    path += launcher_settings_suffix;
    return read_hide_console_setting(path.c_str());
}

bool open_console(const char* title, std::size_t length) {
    tw::checked_lock guard(log_lock);
    if (console_out != nullptr) {
        if (should_hide_console()) hide_console_window();
        return true;
    }

    const bool hide = should_hide_console(); // decided before the console exists
    // ERROR_ACCESS_DENIED: the process already has a console (another module's or its own).
    if (!AllocConsole() && GetLastError() != ERROR_ACCESS_DENIED) return false;
    if (hide) hide_console_window(); // before any text is shown

    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    if (!usable(out)) {
        out = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                          0, nullptr);
        if (!usable(out)) {
            console_out = nullptr;
            return false;
        }
        console_out_owned = true;
    }
    console_out = out;

    const std::string_view title_text = title != nullptr ? std::string_view(title, length) : std::string_view();
    SetConsoleTitleW(to_utf16(title_text).c_str());
    add_ctrl_handler();
    if (hide) hide_console_window();
    if (const HWND window = GetConsoleWindow())
        if (const HMENU menu = GetSystemMenu(window, FALSE)) DeleteMenu(menu, SC_CLOSE, MF_BYCOMMAND);
    return true;
}

void remove_console_ctrl_handler() noexcept {
    if (ctrl_handler.exchange(handler_state::retired) == handler_state::added)
        SetConsoleCtrlHandler(console_ctrl_handler, FALSE);
}

void release_log_handles() noexcept {
    try {
        if (!log_lock.try_lock()) return;
    } catch (...) {
        return; // held by this very thread: a line is under way
    }
    if (console_out_owned && console_out != nullptr) CloseHandle(console_out);
    console_out = nullptr;
    console_out_owned = false;
    close_append_mutex();
    log_lock.unlock();
}

} // namespace tw::log
