/*
 * Starts helper programs with a changed copy of this process's environment and collects their exit
 * codes and reports. The child_process constructor builds the command line and environment block
 * and keeps the process handle; wait can then be called repeatedly until the destructor closes it.
 * run_child wraps one such object for a single wait, and read_results parses the file a child
 * leaves behind.
 */
#include "tests/log/support/child_process.hpp"

#include "tests/log/support/test_folder.hpp"

#include <cwctype>

namespace tw::log_test {

namespace {

bool same_name(const std::wstring& entry, const std::wstring& name) {
    // Requiring '=' right after the name keeps TMP from matching TMPDIR=x. The size test comes
    // first so that the index is in range.
    if (entry.size() <= name.size() || entry[name.size()] != L'=') return false;
    for (std::size_t i = 0; i < name.size(); ++i)
        if (std::towupper(entry[i]) != std::towupper(name[i])) return false;
    return true;
}

} // namespace

std::vector<wchar_t> environment_block(const env_overrides& overrides) {
    std::vector<std::wstring> entries;
    if (wchar_t* block = GetEnvironmentStringsW()) {
        for (const wchar_t* p = block; *p != L'\0'; p += wcslen(p) + 1) entries.emplace_back(p);
        FreeEnvironmentStringsW(block);
    }
    for (const auto& [name, value] : overrides) {
        // Windows ignores case in variable names, so Temp replaces TEMP. Erasing first avoids
        // duplicates, and a later override of the same name wins.
        std::erase_if(entries, [&](const std::wstring& e) { return same_name(e, name); });
        if (value) entries.push_back(name + L"=" + *value);
    }
    std::vector<wchar_t> out;
    for (const auto& e : entries) {
        out.insert(out.end(), e.begin(), e.end());
        out.push_back(L'\0');
    }
    out.push_back(L'\0');
    // An empty block still needs two terminating zeros.
    if (out.size() == 1) out.push_back(L'\0');
    return out;
}

child_process::child_process(const std::wstring& exe, const std::wstring& args, const env_overrides& env,
                             DWORD flags, HANDLE std_output) {
    std::wstring command = L"\"" + exe + L"\"";
    if (!args.empty()) command += L" " + args;
    // CreateProcessW may write to its command line, so it gets a modifiable copy.
    std::vector<wchar_t> command_line(command.begin(), command.end());
    command_line.push_back(L'\0');
    std::vector<wchar_t> block = environment_block(env);

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    BOOL inherit = FALSE;
    if (std_output != nullptr) {
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdOutput = std_output;
        startup.hStdError = std_output;
        startup.hStdInput = nullptr;
        // The child can use std_output only if handles are inherited and that handle is itself
        // inheritable.
        inherit = TRUE;
    }
    if (!CreateProcessW(exe.c_str(), command_line.data(), nullptr, nullptr, inherit,
                        flags | CREATE_UNICODE_ENVIRONMENT, block.data(), nullptr, &startup, &info_)) {
        start_error_ = GetLastError();
        // A cleared info_ makes started() false and leaves the destructor nothing to do.
        info_ = {};
        return;
    }
    CloseHandle(info_.hThread);
    info_.hThread = nullptr;
}

child_process::~child_process() {
    if (info_.hProcess == nullptr) return;
    if (WaitForSingleObject(info_.hProcess, 0) == WAIT_TIMEOUT) {
        TerminateProcess(info_.hProcess, 99);
        // TerminateProcess returns before the process is gone, so this waits up to 5 seconds for
        // it to release its files.
        WaitForSingleObject(info_.hProcess, 5000);
    }
    CloseHandle(info_.hProcess);
}

std::optional<DWORD> child_process::wait(DWORD timeout_ms) {
    if (info_.hProcess == nullptr) return std::nullopt;
    if (WaitForSingleObject(info_.hProcess, timeout_ms) != WAIT_OBJECT_0) return std::nullopt;
    DWORD code = 0;
    if (!GetExitCodeProcess(info_.hProcess, &code)) return std::nullopt;
    return code;
}

std::optional<DWORD> run_child(const std::wstring& exe, const std::wstring& args, const env_overrides& env,
                               DWORD flags, DWORD timeout_ms) {
    // After a timeout, the destructor ends the child on return.
    child_process child(exe, args, env, flags);
    return child.wait(timeout_ms);
}

std::map<std::string, std::string> read_results(const std::wstring& path) {
    std::map<std::string, std::string> results;
    const auto text = read_file(path);
    if (!text) return results;
    for (const auto& line : split_lines(*text)) {
        // Only the first '=' splits: a=b=c gives key a and value b=c. A repeated key keeps its
        // last value.
        const auto eq = line.find('=');
        if (eq != std::string::npos) results[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return results;
}

} // namespace tw::log_test
