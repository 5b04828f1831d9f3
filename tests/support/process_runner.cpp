/*
 * Gives tests a folder of their own, runs a child program with its temporary files sent there, and
 * turns what it printed into lines to check. A test usually makes the folder first, passes it to
 * the run, then filters the captured output by a tag. The child's output and errors share one
 * pipe, so they arrive as one text. No state is kept between calls; what persists is on disk.
 */
#include "tests/support/process_runner.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <utility>

namespace test_support {
namespace {

// CTest runs the cases of one executable side by side, all with the same temporary folder: a
// short mark of the running case keeps two cases that pick the same name apart.
std::string case_mark() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    if (info == nullptr) return {};
    std::uint32_t hash = 2166136261u;
    // The dot keeps suite "AB" with case "C" apart from suite "A" with case "BC".
    for (const std::string& part : {std::string(info->test_suite_name()), std::string("."), std::string(info->name())})
        for (const unsigned char c : part) hash = (hash ^ c) * 16777619u;
    char mark[16];
    std::snprintf(mark, sizeof mark, "_%08x", static_cast<unsigned>(hash));
    return mark;
}

} // namespace

std::filesystem::path fresh_folder(const std::string& name) {
    wchar_t base[MAX_PATH + 1] = {};
    GetTempPathW(MAX_PATH + 1, base);
    std::filesystem::path folder = std::filesystem::path(base) /
                                   ("tw_test_" + name + case_mark());
    // The error code keeps a failed removal from throwing; a folder that isn't there is no error.
    // Creating the folder has no such argument and throws on failure.
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    std::filesystem::create_directories(folder);
    return folder;
}

process_result run_in_folder(const std::wstring& command_line, const std::filesystem::path& temp_folder,
                             DWORD timeout_ms) {
    process_result result;
    // The child's environment: ours with TMP and TEMP replaced.
    std::wstring block;
    const std::wstring tmp = temp_folder.wstring() + L"\\";
    block += L"TMP=" + tmp + L'\0' + L"TEMP=" + tmp + L'\0';
    if (wchar_t* env = GetEnvironmentStringsW()) {
        // The block is a run of null-terminated entries ended by an empty one, so each step is the
        // entry's length plus its null.
        for (const wchar_t* p = env; *p != L'\0'; p += wcslen(p) + 1) {
            const std::wstring entry = p;
            // The compared length includes the equals sign, so TMPDIR stays while tmp in any case
            // is dropped.
            if (_wcsnicmp(p, L"TMP=", 4) == 0 || _wcsnicmp(p, L"TEMP=", 5) == 0) continue;
            block += entry + L'\0';
        }
        FreeEnvironmentStringsW(env);
    }
    block += L'\0';

    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE read_end = nullptr, write_end = nullptr;
    if (!CreatePipe(&read_end, &write_end, &inherit, 0)) return result;
    // The pipe's attributes made both ends inheritable; the child needs only the write end.
    SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = write_end;
    si.hStdError = write_end;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    PROCESS_INFORMATION pi{};
    // Wine starts a process as a new host process; with several test runs at once it failed to
    // start once now and then. A few tries by a deadline, and the reason in the output.
    const ULONGLONG deadline = GetTickCount64() + 5000;
    for (;;) {
        // CreateProcessW may write into its command line, so each try gets a fresh copy.
        std::wstring cmd = command_line;
        result.started = CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT,
                                        block.data(), nullptr, &si, &pi) != 0;
        if (result.started) break;
        const DWORD error = GetLastError();
        if (GetTickCount64() >= deadline) {
            result.output = "CreateProcess failed with error " + std::to_string(error) + "\n";
            break;
        }
        Sleep(250);
    }
    // The read loop ends only when no write handle is left open, ours included; keeping this one
    // would block it forever.
    CloseHandle(write_end);
    if (result.started) {
        // Output is drained before the wait: a child facing a full pipe would block in its write
        // and never exit.
        char buffer[4096];
        DWORD got = 0;
        while (ReadFile(read_end, buffer, sizeof buffer, &got, nullptr) && got > 0) result.output.append(buffer, got);
        WaitForSingleObject(pi.hProcess, timeout_ms);
        GetExitCodeProcess(pi.hProcess, &result.exit_code);
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
    }
    CloseHandle(read_end);
    return result;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        // A last line without a newline still counts, and a final newline adds no empty line:
        // "a\r\n\nb\n" gives "a", "" and "b".
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(std::move(line));
        start = end + 1;
    }
    return lines;
}

std::vector<std::string> lines_starting(const std::string& output, const std::string& tag) {
    std::vector<std::string> found;
    for (std::string& line : lines_of(output))
        if (line.rfind(tag, 0) == 0) found.push_back(std::move(line));
    return found;
}

std::string to_utf8(const std::wstring& wide) {
    if (wide.empty()) return {};
    // The first call only measures. With the length passed explicitly, no terminating null is
    // counted.
    const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), (int)wide.size(), nullptr, 0, nullptr, nullptr);
    std::string text(n > 0 ? n : 0, '\0');
    if (n > 0) WideCharToMultiByte(CP_UTF8, 0, wide.data(), (int)wide.size(), text.data(), n, nullptr, nullptr);
    return text;
}

std::string read_file(const std::filesystem::path& path) {
    // Binary mode keeps carriage returns as they are. A file that can't be opened reads as empty.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
    // The temporary stream closes at the end of this statement, so the bytes are handed over
    // before the function returns. Earlier content is replaced.
    std::ofstream(path, std::ios::binary) << bytes;
}

} // namespace test_support
