#pragma once
// Runs the stand-in game executables from a test and reads their report.
#include <windows.h>

#include <string>
#include <utility>
#include <vector>

namespace tw::standin_test {

struct run_result {
    bool started = false;
    bool timed_out = false;
    DWORD exit_code = 0;
    std::string output; // stdout and stderr
};

using environment = std::vector<std::pair<std::wstring, std::wstring>>;

// Starts exe with args (quoted as needed) and extra environment variables, waits at most
// timeout_ms (then ends it) and returns what it printed.
run_result run_process(const std::wstring& exe, const std::vector<std::wstring>& args,
                       const environment& extra_env = {}, DWORD timeout_ms = 60000);

// The folder of the running test executable: the build's bin folder.
std::wstring bin_dir();

// A Linux path as Wine shows it (Z:\...).
std::wstring windows_path(const std::string& linux_path);

// A fresh folder of the test's own, removed with everything in it by the destructor.
class temp_dir {
public:
    explicit temp_dir(const wchar_t* tag);
    ~temp_dir();
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;
    const std::wstring& path() const { return path_; }
    std::wstring file(const std::wstring& name) const { return path_ + L"\\" + name; }

private:
    std::wstring path_;
};

std::string utf8(const std::wstring& text);
std::string read_text_file(const std::wstring& path);
bool write_file(const std::wstring& path, const std::string& bytes);
std::vector<std::string> split_lines(const std::string& text);
// The lines that begin with prefix, in order.
std::vector<std::string> lines_with_prefix(const std::string& text, const std::string& prefix);
// Whether the lines of wanted appear in text in this order (others may lie between).
bool contains_in_order(const std::vector<std::string>& lines, const std::vector<std::string>& wanted);

} // namespace tw::standin_test
