/*
 * Gives each test a private folder that disappears with its temp_folder object, along with helpers
 * for files, environment variables, log lines and text conversion. Folders are created below a
 * base path that is fixed once at startup, so a test may change TMP through scoped_env without
 * moving them. Folder paths end in a backslash throughout, so callers append a file name directly.
 */
#include "tests/log/support/test_folder.hpp"

#include <atomic>
#include <filesystem>
#include <fstream>

namespace tw::log_test {

namespace {

// Captured before any test points TMP elsewhere.
const std::wstring& base_temp_folder() {
    static const std::wstring folder = [] {
        wchar_t buffer[MAX_PATH + 1];
        const DWORD r = GetTempPathW(MAX_PATH + 1, buffer);
        // Zero means the call failed, and a larger result means the buffer was too small. The
        // fallback ends in a backslash, as the system's own answer does.
        return r > 0 && r <= MAX_PATH ? std::wstring(buffer, r) : std::wstring(L".\\");
    }();
    return folder;
}
// Initialising this reference makes the first call to base_temp_folder() at startup; its local
// static keeps that answer from then on.
[[maybe_unused]] const std::wstring& base_at_start = base_temp_folder();

// Deletes a folder and everything in it, also below MAX_PATH's reach (the long-APPDATA test),
// where the C library's file functions behind std::filesystem give up.
void remove_tree(const std::wstring& folder) {
    // folder must end in a backslash, because the pattern and the child names are appended to it
    // directly.
    WIN32_FIND_DATAW entry;
    const HANDLE find = FindFirstFileW((folder + L"*").c_str(), &entry);
    if (find != INVALID_HANDLE_VALUE) {
        do {
            const std::wstring name = entry.cFileName;
            // Following these two entries would recurse into the same folder without end, or climb
            // into its parent.
            if (name == L"." || name == L"..") continue;
            if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                remove_tree(folder + name + L"\\");
            else
                DeleteFileW((folder + name).c_str());
        } while (FindNextFileW(find, &entry));
        // The search handle is closed first, because an open one can keep the folder from being
        // removed.
        FindClose(find);
    }
    RemoveDirectoryW(folder.c_str());
}

} // namespace

std::wstring executable_folder() {
    wchar_t buffer[1024] = {};
    const DWORD n = GetModuleFileNameW(nullptr, buffer, 1024);
    std::wstring path(buffer, n);
    // Keeps the last separator: C:\t\a.exe gives C:\t\.
    return path.substr(0, path.find_last_of(L"\\/") + 1);
}

temp_folder::temp_folder() {
    static std::atomic<unsigned> counter{0};
    // The process id separates test processes running at once, and the counter separates folders
    // within one. A name left over from an earlier process just moves on to the next number; any
    // other error throws, so the loop cannot spin forever.
    for (;;) {
        path_ = base_temp_folder() + L"tw_log_test_" + std::to_wstring(GetCurrentProcessId()) + L"_" +
                std::to_wstring(counter++) + L"\\";
        if (CreateDirectoryW(path_.c_str(), nullptr)) return;
        if (GetLastError() != ERROR_ALREADY_EXISTS) throw std::runtime_error("cannot create a test folder");
    }
}

temp_folder::~temp_folder() {
    remove_tree(path_);
}

std::wstring temp_folder::subfolder(const std::wstring& relative) const {
    std::wstring path = path_ + relative;
    if (path.back() != L'\\') path += L'\\';
    // Creates missing parent folders too, so relative may name several levels.
    std::filesystem::create_directories(std::filesystem::path(path));
    return path;
}

scoped_env::scoped_env(std::wstring name, std::optional<std::wstring> value) : name_(std::move(name)) {
    // This first size counts the terminating zero, but the second call's result does not: 4 and
    // then 3 for "abc", hence the resize. Zero means the variable is not set; old_ then stays
    // empty and the destructor removes the variable again.
    const DWORD needed = GetEnvironmentVariableW(name_.c_str(), nullptr, 0);
    if (needed > 0) {
        std::wstring old(needed, L'\0');
        const DWORD n = GetEnvironmentVariableW(name_.c_str(), old.data(), needed);
        old.resize(n);
        old_ = old;
    }
    SetEnvironmentVariableW(name_.c_str(), value ? value->c_str() : nullptr);
}

scoped_env::~scoped_env() {
    SetEnvironmentVariableW(name_.c_str(), old_ ? old_->c_str() : nullptr);
}

bool file_exists(const std::wstring& path) {
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::optional<std::string> read_file(const std::wstring& path) {
    // Binary mode keeps line endings as they are on disk, so tests can compare exact bytes. An
    // empty file gives an empty string, not nullopt.
    std::ifstream in(std::filesystem::path(path), std::ios::binary);
    if (!in) return std::nullopt;
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool write_file(const std::wstring& path, const std::string& bytes) {
    std::ofstream out(std::filesystem::path(path), std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

// A final newline does not add an empty line: "a\n" gives one entry, and so does "a". Empty lines
// in between are kept.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

bool starts_with_time_part(const std::string& line) {
    auto digit = [&](std::size_t i) { return line[i] >= '0' && line[i] <= '9'; };
    // This check must come before any use of digit, which indexes the line unchecked.
    if (line.size() < 9) return false;
    for (std::size_t i : {0u, 1u, 3u, 4u, 6u, 7u})
        if (!digit(i)) return false;
    const int hour = (line[0] - '0') * 10 + (line[1] - '0');
    const int minute = (line[3] - '0') * 10 + (line[4] - '0');
    const int second = (line[6] - '0') * 10 + (line[7] - '0');
    return line[2] == ':' && line[5] == ':' && line[8] == ' ' && hour < 24 && minute < 60 && second < 60;
}

std::string to_utf8(const std::wstring& text) {
    if (text.empty()) return {};
    // Passing the length instead of -1 leaves the terminating zero out of n, so out gets exactly
    // the converted size. A length of zero would make the call fail, which is why empty text
    // returns earlier.
    const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                                      nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
    return out;
}

std::wstring to_wide(const std::string& text) {
    if (text.empty()) return {};
    // Measures first and converts second, like to_utf8, with n counted in UTF-16 units.
    const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

} // namespace tw::log_test
