#pragma once
// Test-side helpers that run in the Windows test processes: a temporary folder of each
// test's own, environment overrides for this process, and file reading and writing.
#include <windows.h>

#include <optional>
#include <string>
#include <vector>

namespace tw::log_test {

// The folder of the running executable, with a trailing backslash.
std::wstring executable_folder();

// A fresh, empty folder below the temporary folder this process had when it started;
// removed with everything in it at the end of its scope. path() ends with a backslash.
class temp_folder {
public:
    temp_folder();
    temp_folder(const temp_folder&) = delete;
    temp_folder& operator=(const temp_folder&) = delete;
    ~temp_folder();

    const std::wstring& path() const { return path_; }
    // A subfolder (created, with its parents), with a trailing backslash.
    std::wstring subfolder(const std::wstring& relative) const;

private:
    std::wstring path_;
};

// Sets (or, with nullopt, removes) one variable of this process's environment and puts the
// old value back at the end of its scope.
class scoped_env {
public:
    scoped_env(std::wstring name, std::optional<std::wstring> value);
    scoped_env(const scoped_env&) = delete;
    scoped_env& operator=(const scoped_env&) = delete;
    ~scoped_env();

private:
    std::wstring name_;
    std::optional<std::wstring> old_;
};

// Points TMP and TEMP at the folder for its scope, so GetTempPathW returns it.
class scoped_temp_path {
public:
    explicit scoped_temp_path(const std::wstring& folder) : tmp_(L"TMP", folder), temp_(L"TEMP", folder) {}

private:
    scoped_env tmp_;
    scoped_env temp_;
};

bool file_exists(const std::wstring& path);
// The whole file; nullopt when it cannot be opened.
std::optional<std::string> read_file(const std::wstring& path);
bool write_file(const std::wstring& path, const std::string& bytes);

// The text split at line feeds; a last piece without its line feed is kept as a line.
std::vector<std::string> split_lines(const std::string& text);

// Whether the bytes begin with a time of day "HH:MM:SS " (two digits each, hour below 24).
bool starts_with_time_part(const std::string& line);

std::string to_utf8(const std::wstring& text);
std::wstring to_wide(const std::string& text);

} // namespace tw::log_test
