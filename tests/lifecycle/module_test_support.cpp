/*
 * Gives tests a private temporary folder, reads back the log written there, and loads a mod module
 * to poll its status record. A test first calls use_fresh_temp_folder, since it changes TMP and
 * TEMP for the whole process, and only then loads a module. The loaded_module from load_module
 * carries the export pointers that read_status and wait_for_published_status call through. The log
 * reader and the status reader report bad data as test failures but still return what they got.
 */
#include "module_test_support.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

namespace module_test {

namespace {

// The value of an environment variable, or nothing when it is unset.
std::optional<std::wstring> environment_value(const wchar_t* name) {
    // With no buffer the call returns the size including the terminating null, while the second
    // call returns the length without it: "C:\T" gives 5, then 4. The resize drops the extra unit,
    // or empties the string if the value grew between the calls and no longer fits.
    const DWORD units = GetEnvironmentVariableW(name, nullptr, 0);
    if (units == 0) return std::nullopt;
    std::wstring value(units, L'\0');
    const DWORD n = GetEnvironmentVariableW(name, value.data(), units);
    value.resize(n < units ? n : 0);
    return value;
}

void restore_environment(const wchar_t* name, const std::optional<std::wstring>& value) {
    // A null value deletes the variable, so one that was unset at the start becomes unset again.
    SetEnvironmentVariableW(name, value ? value->c_str() : nullptr);
}

} // namespace

std::filesystem::path use_fresh_temp_folder(const std::string& name) {
    // Each folder lies below the temporary folder the process started with, never inside the
    // previous test's: nested folders soon pass the length the temporary folder may have.
    static const std::optional<std::wstring> original_tmp = environment_value(L"TMP");
    static const std::optional<std::wstring> original_temp = environment_value(L"TEMP");
    // The originals must be back before fresh_folder runs, because the previous call left both
    // variables pointing at its own folder.
    restore_environment(L"TMP", original_tmp);
    restore_environment(L"TEMP", original_temp);
    std::filesystem::path folder = fresh_folder(name);
    const std::wstring value = folder.wstring() + L"\\";
    SetEnvironmentVariableW(L"TMP", value.c_str());
    SetEnvironmentVariableW(L"TEMP", value.c_str());
    return folder;
}

std::vector<std::string> read_log_lines(const std::filesystem::path& folder) {
    // Binary mode keeps line ends as written, so a stray carriage return would stay in the
    // returned line.
    std::ifstream in(folder / "tidewright_mods.log", std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    const std::string text = all.str();
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        EXPECT_NE(end, std::string::npos) << "the log ends inside a line";
        // An unfinished last line is still returned, and the start then moves past the end of the
        // text, which ends the loop.
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        // The length is tested first so that the indexing stays in range; "12:34:56 loaded" passes
        // and is returned as "loaded".
        const bool timed = line.size() >= 9 && std::isdigit((unsigned char)line[0]) &&
                           std::isdigit((unsigned char)line[1]) && line[2] == ':' &&
                           std::isdigit((unsigned char)line[3]) && std::isdigit((unsigned char)line[4]) &&
                           line[5] == ':' && std::isdigit((unsigned char)line[6]) &&
                           std::isdigit((unsigned char)line[7]) && line[8] == ' ';
        EXPECT_TRUE(timed) << "line without its time: " << line;
        lines.push_back(timed ? line.substr(9) : line);
        start = end + 1;
    }
    return lines;
}

loaded_module load_module(const std::wstring& dll) {
    loaded_module m;
    m.handle = LoadLibraryW(dll.c_str());
    // On failure every pointer stays null, so callers check the handle before using an export.
    // Nothing here frees the handle.
    if (m.handle == nullptr) return m;
    m.name = reinterpret_cast<twmod_name_fn>(GetProcAddress(m.handle, TWMOD_EXPORT_NAME));
    m.status = reinterpret_cast<twmod_status_fn>(GetProcAddress(m.handle, TWMOD_EXPORT_STATUS));
    m.service = reinterpret_cast<twmod_service_fn>(GetProcAddress(m.handle, TWMOD_EXPORT_SERVICE));
    m.shutdown = reinterpret_cast<twmod_shutdown_fn>(GetProcAddress(m.handle, TWMOD_EXPORT_SHUTDOWN));
    return m;
}

mod_status read_status(const loaded_module& m) {
    mod_status s{};
    // EXPECT is used because ASSERT cannot return from a function that has a result.
    EXPECT_EQ(m.status(&s, sizeof s), 1);
    return s;
}

mod_status wait_for_published_status(const loaded_module& m, std::uint32_t timeout_ms) {
    const ULONGLONG deadline = GetTickCount64() + timeout_ms;
    // Reading once before the loop yields a record even with a timeout of 0. When time runs out,
    // the last unpublished record is returned, so the caller must check its state.
    mod_status s = read_status(m);
    while (s.state == TWMOD_STATE_NOT_PUBLISHED && GetTickCount64() < deadline) {
        Sleep(5);
        s = read_status(m);
    }
    return s;
}

std::wstring own_executable_path() {
    wchar_t path[1040] = {};
    const DWORD n = GetModuleFileNameW(nullptr, path, 1040);
    return std::wstring(path, n);
}

} // namespace module_test
