#pragma once
// Reading what a stand-in run left: the figures of its report lines and the shared log's lines
// without their time.
#include <cstdlib>
#include <string>
#include <vector>

namespace robustness_test {

// The number after " key=" in line ("after_unload: frames=998 ..."), or -1.
inline long long figure(const std::string& line, const std::string& key) {
    const auto at = line.find(" " + key + "=");
    return at == std::string::npos ? -1 : std::atoll(line.c_str() + at + key.size() + 2);
}

// The log's lines without their "HH:MM:SS " and line ends.
inline std::vector<std::string> log_lines_without_time(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        out.push_back(line.size() > 9 ? line.substr(9) : line);
        start = end + 1;
    }
    return out;
}

} // namespace robustness_test
