#pragma once
// Helpers of the crash report tests: Wine's crash dialog turned off, a DLL's code section,
// and the report found among the log's lines.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace crash_test {

// Wine's debugger starts for a crash that nothing handles and would wait for its dialog to
// be closed; without the dialog it prints its backtrace and ends the game as the platform
// would. Set in this prefix's registry for the current user.
void turn_off_crash_dialog();

// The RVA range [start, end) of the DLL file's ".text" section; {0, 0} when it has none.
struct code_range {
    std::uint64_t start = 0, end = 0;
};
code_range text_section(const std::filesystem::path& dll);

// The report among lines of the log (time stripped): from the one line that holds
// "ERROR in thread" to "  End of the crash report.", both included; empty when there is none.
// first is the index of its first line.
struct report {
    std::size_t first = 0;
    std::vector<std::string> lines;
};
report find_report(const std::vector<std::string>& log);
std::size_t count_containing(const std::vector<std::string>& lines, const std::string& text);

// The offsets of "name+0x..." places in the report's "At:" and stack lines.
std::vector<std::uint64_t> offsets_in(const report& r, const std::string& dll_name, bool at_line_only);

} // namespace crash_test
