#pragma once
// Running the stand-in game with test mods for the robustness cases, and reading its report.
#include <windows.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/process_runner.hpp"

namespace robustness_test {

using namespace test_support;

// The key=value fields of a report line ("after_unload: frames=998 code=same ...").
inline std::map<std::string, std::string> fields_of(const std::string& line) {
    std::map<std::string, std::string> fields;
    std::istringstream words(line);
    std::string word;
    while (words >> word) {
        const auto equals = word.find('=');
        if (equals != std::string::npos) fields[word.substr(0, equals)] = word.substr(equals + 1);
    }
    return fields;
}

inline long number(const std::map<std::string, std::string>& fields, const std::string& key) {
    const auto found = fields.find(key);
    return found == fields.end() ? -1 : std::strtol(found->second.c_str(), nullptr, 10);
}

// The one after_unload line's fields; empty when there is not exactly one.
inline std::map<std::string, std::string> after_unload(const process_result& run) {
    const auto lines = lines_starting(run.output, "after_unload: ");
    return lines.size() == 1 ? fields_of(lines[0]) : std::map<std::string, std::string>{};
}

// Sets an environment variable (an empty value: removes it) for the game processes started
// while it lives.
class scoped_environment {
public:
    scoped_environment(const wchar_t* name, const std::wstring& value) : name_(name) {
        SetEnvironmentVariableW(name_, value.empty() ? nullptr : value.c_str());
    }
    ~scoped_environment() { SetEnvironmentVariableW(name_, nullptr); }
    scoped_environment(const scoped_environment&) = delete;
    scoped_environment& operator=(const scoped_environment&) = delete;

private:
    const wchar_t* name_;
};

} // namespace robustness_test
