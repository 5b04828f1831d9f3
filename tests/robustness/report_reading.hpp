#pragma once
// Reading what a stand-in run left: the figures of its report lines and the shared log's lines
// without their time.
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/process_runner.hpp"

namespace robustness_test {

// The number after " key=" in line ("after_unload: frames=998 ..."), or -1.
inline long long figure(const std::string& line, const std::string& key) {
    const auto at = line.find(" " + key + "=");
    return at == std::string::npos ? -1 : std::atoll(line.c_str() + at + key.size() + 2);
}

// The log's lines without their "HH:MM:SS " and line ends.
inline std::vector<std::string> log_lines_without_time(const std::string& text) {
    std::vector<std::string> out;
    for (const std::string& line : test_support::lines_of(text)) out.push_back(line.size() > 9 ? line.substr(9) : line);
    return out;
}

} // namespace robustness_test
