/*
 * Turns what a crashed run left behind into values a test can compare. find_report cuts the report
 * out of the log, and offsets_in takes from it the places that lie in one DLL. text_section reads
 * the range of that DLL's code from its file; both count from the image base, so the load address
 * does not matter. Apart from these, one helper changes a Wine setting in the registry.
 */
#include "crash_test_support.hpp"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>

namespace crash_test {

// The value is per user and stays set after the run. A failed ASSERT_EQ leaves only this function,
// not the calling test.
void turn_off_crash_dialog() {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Wine\\WineDbg", 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                              &key, nullptr),
              ERROR_SUCCESS);
    const DWORD off = 0;
    EXPECT_EQ(RegSetValueExW(key, L"ShowCrashDialog", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&off), sizeof off),
              ERROR_SUCCESS);
    RegCloseKey(key);
}

code_range text_section(const std::filesystem::path& dll) {
    std::ifstream in(dll, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    code_range range;
    // A file that could not be opened has no bytes and ends here too. Past this check the four
    // bytes at 0x3C can be read.
    if (bytes.size() < 0x400) return range;
    std::uint32_t nt = 0;
    std::memcpy(&nt, bytes.data() + 0x3C, 4);
    if (nt + sizeof(IMAGE_NT_HEADERS64) > bytes.size()) return range;
    IMAGE_NT_HEADERS64 headers{};
    std::memcpy(&headers, bytes.data() + nt, sizeof headers);
    // The file states the size of its optional header, and the section table starts right after
    // it.
    const std::size_t sections = nt + offsetof(IMAGE_NT_HEADERS64, OptionalHeader) + headers.FileHeader.SizeOfOptionalHeader;
    for (unsigned i = 0; i < headers.FileHeader.NumberOfSections; ++i) {
        IMAGE_SECTION_HEADER section{};
        if (sections + (i + 1) * sizeof section > bytes.size()) break;
        std::memcpy(&section, bytes.data() + sections + i * sizeof section, sizeof section);
        // A section name of eight characters has no terminating null, hence the bound.
        if (std::strncmp(reinterpret_cast<const char*>(section.Name), ".text", 8) == 0)
            return {section.VirtualAddress, section.VirtualAddress + static_cast<std::uint64_t>(section.Misc.VirtualSize)};
    }
    return range;
}

report find_report(const std::vector<std::string>& log) {
    report r;
    for (std::size_t i = 0; i < log.size(); ++i) {
        if (log[i].find("ERROR in thread ") == std::string::npos) continue;
        r.first = i;
        // Without an end line the report runs to the end of the log; without a first line it stays
        // empty.
        for (std::size_t j = i; j < log.size(); ++j) {
            r.lines.push_back(log[j]);
            const std::string end = "  End of the crash report.";
            if (log[j].size() >= end.size() && log[j].compare(log[j].size() - end.size(), end.size(), end) == 0) break;
        }
        break;
    }
    return r;
}

std::size_t count_containing(const std::vector<std::string>& lines, const std::string& text) {
    std::size_t n = 0;
    // Adds one per matching line, however often the text occurs in it.
    for (const auto& line : lines) n += line.find(text) != std::string::npos;
    return n;
}

std::vector<std::uint64_t> offsets_in(const report& r, const std::string& dll_name, bool at_line_only) {
    std::vector<std::uint64_t> offsets;
    bool in_stack = false;
    for (const auto& line : r.lines) {
        const bool at = line.find("]   At: ") != std::string::npos;
        if (line.find("]   Stack:") != std::string::npos) in_stack = true;
        if (line.find("]   Mod modules loaded: ") != std::string::npos) in_stack = false;
        // The At line counts in both modes, stack lines only when at_line_only is false.
        if (!at && (at_line_only || !in_stack)) continue;
        const std::string place = dll_name + "+0x";
        const auto found = line.find(place);
        if (found == std::string::npos) continue;
        // The offset, then the function's name when one is known.
        std::string digits = line.substr(found + place.size());
        digits = digits.substr(0, digits.find(' '));
        // stoull throws on an empty string and stops silently at a stray character, so such places
        // are skipped; "1A2B name" has become "1A2B" and gives 0x1A2B.
        if (digits.empty() || digits.find_first_not_of("0123456789ABCDEF") != std::string::npos) continue;
        offsets.push_back(std::stoull(digits, nullptr, 16));
    }
    return offsets;
}

} // namespace crash_test
