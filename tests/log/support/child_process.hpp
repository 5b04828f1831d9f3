#pragma once
// Starting the test's helper programs as child processes, with an environment of their own.
#include <windows.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tw::log_test {

// Variables to set (a value) or to remove (nullopt) in the child's copy of this process's
// environment.
using env_overrides = std::vector<std::pair<std::wstring, std::optional<std::wstring>>>;

// The environment block of this process with the overrides applied (UTF-16, for
// CREATE_UNICODE_ENVIRONMENT).
std::vector<wchar_t> environment_block(const env_overrides& overrides);

// A running child; terminated and closed at the end of its scope if still running.
class child_process {
public:
    // exe: full path; args: appended to the quoted program name; flags: creation flags.
    child_process(const std::wstring& exe, const std::wstring& args, const env_overrides& env, DWORD flags = 0,
                  HANDLE std_output = nullptr);
    child_process(const child_process&) = delete;
    child_process& operator=(const child_process&) = delete;
    ~child_process();

    bool started() const { return info_.hProcess != nullptr; }
    DWORD start_error() const { return start_error_; }
    DWORD process_id() const { return info_.dwProcessId; }
    // The exit code, or nullopt when the child did not end within the time.
    std::optional<DWORD> wait(DWORD timeout_ms);

private:
    PROCESS_INFORMATION info_{};
    DWORD start_error_ = 0;
};

// Runs a child to its end (at most timeout_ms) and gives its exit code.
std::optional<DWORD> run_child(const std::wstring& exe, const std::wstring& args, const env_overrides& env,
                               DWORD flags = 0, DWORD timeout_ms = 60000);

// "key=value" lines a child wrote to report what it saw.
std::map<std::string, std::string> read_results(const std::wstring& path);

} // namespace tw::log_test
