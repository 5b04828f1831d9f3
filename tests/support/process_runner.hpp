#pragma once
// Test helpers for Windows tests: fresh folders, running a program of build/bin with its own
// temporary folder, and reading what it printed.
#include <windows.h>

#include <filesystem>
#include <string>
#include <vector>

namespace test_support {

// A fresh, empty folder below this process's temporary folder, of the running test case's own.
std::filesystem::path fresh_folder(const std::string& name);

struct process_result {
    bool started = false;
    DWORD exit_code = 0;
    std::string output; // standard output and standard error, as the program wrote them
};
// Runs command_line to its end with TMP and TEMP set to temp_folder (the rest of the
// environment is this process's).
process_result run_in_folder(const std::wstring& command_line, const std::filesystem::path& temp_folder,
                             DWORD timeout_ms = 120000);

// The lines of text, each without its line end (a trailing carriage return included).
std::vector<std::string> lines_of(const std::string& text);
// The lines of output that start with tag, without a trailing carriage return.
std::vector<std::string> lines_starting(const std::string& output, const std::string& tag);

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& bytes);
std::string to_utf8(const std::wstring& wide);

} // namespace test_support
