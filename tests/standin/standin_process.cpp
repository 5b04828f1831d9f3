/*
 * Runs a child process with its output captured through a pipe, and offers the path, temporary
 * folder, file and line helpers that go with such runs. run_process builds a quoted command line
 * and a merged environment block, starts the child, and empties the pipe on a second thread while
 * it waits, so a child that prints more than the pipe holds is not blocked. The captured text
 * comes back as one string, which the line functions split and compare. Failures to start and
 * timeouts are reported in the result's flags.
 */
#include "tests/standin/standin_process.hpp"

#include <atomic>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

namespace tw::standin_test {
namespace {

// Quoting for CommandLineToArgvW.
std::wstring quote(const std::wstring& arg) {
    // Backslashes alone need no quoting, since they are literal unless a quote follows. An empty
    // argument does need quotes, or it would vanish from the command line.
    if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) return arg;
    std::wstring out = L"\"";
    std::size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Backslashes are held back until the next character is known. Before a quote they are
        // doubled and one more escapes the quote, so one backslash and a quote become three
        // backslashes and a quote; before other characters they stay as they are.
        if (c == L'"') backslashes = backslashes * 2 + 1;
        out.append(backslashes, L'\\');
        backslashes = 0;
        out.push_back(c);
    }
    // The closing quote follows, so trailing backslashes are doubled to keep them from escaping
    // it.
    out.append(backslashes * 2, L'\\');
    out.push_back(L'"');
    return out;
}

// Shared with the reader thread, which appends to output until it ends. run_process takes output
// only once that thread is known to have finished.
struct pipe_reader {
    HANDLE pipe = nullptr;
    std::string output;
};

// Ends when the last write handle of the pipe is closed or the read is cancelled, as ReadFile then
// fails.
DWORD WINAPI read_pipe(LPVOID parameter) {
    auto* reader = static_cast<pipe_reader*>(parameter);
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(reader->pipe, buffer, sizeof buffer, &got, nullptr) && got > 0) reader->output.append(buffer, got);
    return 0;
}

std::wstring environment_block(const environment& extra) {
    // Keyed by the upper-case name, so an extra "Path" replaces an inherited "PATH". The map also
    // gives the block its order by name; keys holds the spelling to write out.
    std::map<std::wstring, std::wstring> vars; // names without case, as Windows compares them
    std::map<std::wstring, std::wstring> keys;
    auto upper = [](std::wstring s) {
        for (wchar_t& c : s) c = static_cast<wchar_t>(towupper(c));
        return s;
    };
    if (wchar_t* env = GetEnvironmentStringsW()) {
        for (const wchar_t* p = env; *p; p += wcslen(p) + 1) {
            std::wstring entry(p);
            // The search starts at index 1 because Windows keeps hidden entries such as
            // "=C:=C:\dir", whose name itself begins with an equals sign.
            const auto eq = entry.find(L'=', 1);
            if (eq == std::wstring::npos) continue;
            const std::wstring key = entry.substr(0, eq);
            keys[upper(key)] = key;
            vars[upper(key)] = entry.substr(eq + 1);
        }
        FreeEnvironmentStringsW(env);
    }
    // Applied after the inherited variables, so these values win.
    for (const auto& [key, value] : extra) {
        keys[upper(key)] = key;
        vars[upper(key)] = value;
    }
    std::wstring block;
    for (const auto& [k, value] : vars) {
        block += keys[k] + L"=" + value;
        block.push_back(L'\0');
    }
    block.push_back(L'\0');
    return block;
}

} // namespace

run_result run_process(const std::wstring& exe, const std::vector<std::wstring>& args,
                       const environment& extra_env, DWORD timeout_ms) {
    run_result result;
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE read_end = nullptr, write_end = nullptr;
    if (!CreatePipe(&read_end, &write_end, &inherit, 0)) return result;
    // The handles were created inheritable, but the child needs just the write end.
    SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
    HANDLE null_in = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                 OPEN_EXISTING, 0, nullptr);

    std::wstring command = quote(exe);
    for (const std::wstring& a : args) command += L" " + quote(a);
    std::wstring env = environment_block(extra_env);

    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = null_in;
    si.hStdOutput = write_end;
    si.hStdError = write_end;
    PROCESS_INFORMATION pi{};
    // CreateProcessW may modify the command line, so it gets the string's own writable buffer.
    result.started = CreateProcessW(exe.c_str(), command.data(), nullptr, nullptr, TRUE,
                                    CREATE_UNICODE_ENVIRONMENT, env.data(), nullptr, &si, &pi) != 0;
    // This process must give up its copy of the write end, or the reader would never see the end
    // of the pipe.
    CloseHandle(write_end);
    if (null_in != INVALID_HANDLE_VALUE) CloseHandle(null_in);
    if (!result.started) {
        CloseHandle(read_end);
        return result;
    }

    // The reader owns its state: when a crashed game's debugger (or any child) keeps the pipe
    // open, it is cut off after a bound and left behind rather than waited for forever.
    auto reader = std::make_unique<pipe_reader>();
    reader->pipe = read_end;
    const HANDLE reader_thread = CreateThread(nullptr, 0, read_pipe, reader.get(), 0, nullptr);
    if (reader_thread == nullptr) {
        read_pipe(reader.get());
    }
    if (WaitForSingleObject(pi.hProcess, timeout_ms) != WAIT_OBJECT_0) {
        result.timed_out = true;
        TerminateProcess(pi.hProcess, 99);
        // Termination is not immediate; waiting lets GetExitCodeProcess below see the final code,
        // 99, and not that of a process still active.
        WaitForSingleObject(pi.hProcess, 5000);
    }
    bool reader_done = true;
    if (reader_thread != nullptr) {
        // The pipe can outlive the process when another one inherited its write end. timed_out is
        // then set even if the process itself ended in time.
        if (WaitForSingleObject(reader_thread, 10000) != WAIT_OBJECT_0) {
            result.timed_out = true;
            CancelSynchronousIo(reader_thread);
            reader_done = WaitForSingleObject(reader_thread, 5000) == WAIT_OBJECT_0;
        }
        CloseHandle(reader_thread);
    }
    GetExitCodeProcess(pi.hProcess, &result.exit_code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    if (!reader_done) {
        // The thread may still use both the buffer and the pipe, so neither is freed or closed,
        // and output stays empty.
        reader.release(); // still in use by its thread
        return result;
    }
    CloseHandle(read_end);
    result.output = std::move(reader->output);
    return result;
}

std::wstring bin_dir() {
    wchar_t path[MAX_PATH * 2] = {};
    GetModuleFileNameW(nullptr, path, MAX_PATH * 2);
    std::wstring p(path);
    return p.substr(0, p.find_last_of(L"\\/"));
}

std::wstring windows_path(const std::string& linux_path) {
    std::wstring out = L"Z:";
    // The cast through unsigned char keeps bytes above 127 from being sign-extended. "/tmp/a"
    // becomes "Z:\tmp\a".
    for (char c : linux_path) out.push_back(c == '/' ? L'\\' : static_cast<wchar_t>(static_cast<unsigned char>(c)));
    return out;
}

temp_dir::temp_dir(const wchar_t* tag) {
    wchar_t base[MAX_PATH] = {};
    GetTempPathW(MAX_PATH, base);
    static std::atomic<unsigned> counter{0};
    for (unsigned attempt = 0; attempt < 1000; ++attempt) {
        path_ = std::wstring(base) + L"tw_standin_" + tag + L"_" + std::to_wstring(GetCurrentProcessId()) + L"_" +
                std::to_wstring(counter++);
        // Fails when the folder already exists, so a leftover is never reused and the next counter
        // value is tried. After 1000 failures path_ is empty, and the destructor removes nothing.
        if (CreateDirectoryW(path_.c_str(), nullptr)) return;
    }
    path_.clear();
}

namespace {
// Empties subfolders first, because RemoveDirectoryW refuses a folder that still has entries.
void remove_tree(const std::wstring& dir) {
    WIN32_FIND_DATAW found;
    HANDLE h = FindFirstFileW((dir + L"\\*").c_str(), &found);
    if (h != INVALID_HANDLE_VALUE) {
        do {
            const std::wstring name = found.cFileName;
            if (name == L"." || name == L"..") continue;
            const std::wstring full = dir + L"\\" + name;
            if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                remove_tree(full);
            else
                DeleteFileW(full.c_str());
        } while (FindNextFileW(h, &found));
        // An open search handle can keep the folder from being removed, so it is closed first.
        FindClose(h);
    }
    RemoveDirectoryW(dir.c_str());
}
} // namespace

temp_dir::~temp_dir() {
    if (!path_.empty()) remove_tree(path_);
}

std::string utf8(const std::wstring& text) {
    if (text.empty()) return {};
    // The first call measures and the second converts. The explicit length keeps the terminator
    // out of the result.
    const int n = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                                      nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
    return out;
}

// A file that can't be opened gives an empty string. Binary mode keeps line endings as stored.
std::string read_text_file(const std::wstring& path) {
    std::ifstream in(path.c_str(), std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

bool write_file(const std::wstring& path, const std::string& bytes) {
    std::ofstream out(path.c_str(), std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // Accepts both line endings: "a\r\nb\n" gives "a" and "b", with no empty line after the
        // last newline.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

std::vector<std::string> lines_with_prefix(const std::string& text, const std::string& prefix) {
    std::vector<std::string> out;
    for (const std::string& line : split_lines(text))
        if (line.compare(0, prefix.size(), prefix) == 0) out.push_back(line);
    return out;
}

bool contains_in_order(const std::vector<std::string>& lines, const std::vector<std::string>& wanted) {
    std::size_t next = 0;
    // Each line can satisfy one wanted entry at most, so a text wanted twice must appear twice. An
    // empty wanted list gives true.
    for (const std::string& line : lines)
        if (next < wanted.size() && line == wanted[next]) ++next;
    return next == wanted.size();
}

} // namespace tw::standin_test
