// The cost of one tw::mod::log line against the bare platform calls every line has to make
// (GetTempPathW, CreateFileW, WriteFile, CloseHandle, and where appends are not atomic the
// append mutex's wait and release) for the same bytes, in the same process and the same
// folder: the line on the Wine path (with the lock) and on the Windows path (without it),
// each beside the bare calls with and without the lock. Rounds of all four alternate so that
// the file's growth and the machine's noise fall on all alike.
//   bench_log_line [lines per round] [rounds]
#include "runtime/log/append_platform.hpp"
#include "runtime/log/log.hpp"
#include "runtime/log/log_file.hpp"
#include "runtime/log/log_names.hpp"
#include "tw/mod.hpp"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cwchar>
#include <filesystem>
#include <string>
#include <vector>

namespace {

constexpr char payload[] = "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxx";

double now_us() {
    static const double ticks_per_us = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return static_cast<double>(f.QuadPart) / 1e6;
    }();
    LARGE_INTEGER c;
    QueryPerformanceCounter(&c);
    return static_cast<double>(c.QuadPart) / ticks_per_us;
}

// The line tw::mod::log makes for ("bench line %06d %s", i, payload) with prefix "bench".
std::string same_bytes(int i) {
    char text[128];
    std::snprintf(text, sizeof text, "12:34:56 [bench] bench line %06d %s\n", i, payload);
    return text;
}

double runtime_round(int lines) {
    const double start = now_us();
    for (int i = 0; i < lines; ++i) tw::mod::log("bench line %06d %s", i, payload);
    return (now_us() - start) / lines;
}

// mutex null: the bare calls without the lock.
double bare_round(int lines, HANDLE mutex, const std::vector<std::string>& bytes) {
    const double start = now_us();
    for (int i = 0; i < lines; ++i) {
        wchar_t path[520 + 32];
        const DWORD r = GetTempPathW(520, path);
        std::wcscpy(path + (r < 520 ? r : 0), tw::log::log_file_name);
        if (mutex != nullptr) WaitForSingleObject(mutex, 1000);
        const HANDLE file = CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                        OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE) {
            DWORD written = 0;
            const std::string& line = bytes[static_cast<std::size_t>(i)];
            WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
            CloseHandle(file);
        }
        if (mutex != nullptr) ReleaseMutex(mutex);
    }
    return (now_us() - start) / lines;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

struct path_figures {
    std::vector<double> line_us, bare_us, ratios;
};

} // namespace

int wmain(int argc, wchar_t** argv) {
    const int lines = argc > 1 ? std::max(1, _wtoi(argv[1])) : 2000;
    const int rounds = argc > 2 ? std::max(1, _wtoi(argv[2])) : 15;

    wchar_t base[MAX_PATH + 1];
    const DWORD n = GetTempPathW(MAX_PATH + 1, base);
    const std::wstring folder = std::wstring(base, n) + L"tw_log_bench_" + std::to_wstring(GetCurrentProcessId()) + L"\\";
    CreateDirectoryW(folder.c_str(), nullptr);
    SetEnvironmentVariableW(L"TMP", folder.c_str());
    SetEnvironmentVariableW(L"TEMP", folder.c_str());
    const std::wstring log_file = folder + tw::log::log_file_name;

    tw::log::set_log_prefix("bench", 5);
    wchar_t name[64];
    if (!tw::log::append_mutex_name_for(log_file.c_str(), name, 64)) return 1;
    const HANDLE mutex = CreateMutexW(nullptr, FALSE, name);
    std::vector<std::string> bytes;
    for (int i = 0; i < lines; ++i) bytes.push_back(same_bytes(i));

    // The two answers of the platform check: ntdll under Wine says Wine, this program's own
    // executable exports nothing and stands for Windows.
    const void* const wine = GetModuleHandleW(L"ntdll.dll");
    const void* const windows = GetModuleHandleW(nullptr);
    if (!tw::log::exports_wine_version(wine)) std::printf("note: not under Wine; the Wine path is still measured\n");

    // Warm-up: the session check and the mutex opening happen on the first line only.
    tw::log::learn_append_platform_from(wine);
    runtime_round(50);
    bare_round(50, mutex, bytes);

    path_figures locked, unlocked;
    for (int round = 0; round < rounds; ++round) {
        double figures[4] = {}; // line with lock, bare with lock, line without, bare without
        for (int k = 0; k < 4; ++k) {
            const int which = (k + round) % 4;
            DeleteFileW(log_file.c_str());
            tw::log::learn_append_platform_from(which < 2 ? wine : windows);
            figures[which] = which % 2 == 0 ? runtime_round(lines) : bare_round(lines, which < 2 ? mutex : nullptr, bytes);
        }
        locked.line_us.push_back(figures[0]);
        locked.bare_us.push_back(figures[1]);
        locked.ratios.push_back(figures[0] / figures[1]);
        unlocked.line_us.push_back(figures[2]);
        unlocked.bare_us.push_back(figures[3]);
        unlocked.ratios.push_back(figures[2] / figures[3]);
    }

    std::printf("line of %zu bytes, %d lines x %d rounds each, file only (no console)\n", bytes[0].size(), lines,
                rounds);
    const auto row = [](const char* what, const std::vector<double>& v) {
        std::printf("%-44s median %8.2f us  min %8.2f us\n", what, median(v), *std::min_element(v.begin(), v.end()));
    };
    row("tw::mod::log line, Wine path (lock)", locked.line_us);
    row("bare calls with the lock", locked.bare_us);
    row("tw::mod::log line, Windows path (no lock)", unlocked.line_us);
    row("bare calls without the lock", unlocked.bare_us);
    std::printf("ratio Wine path / bare with lock             median %.3f\n", median(locked.ratios));
    std::printf("ratio Windows path / bare without lock       median %.3f\n", median(unlocked.ratios));
    std::printf("ratio Wine path / bare without lock          %.3f (what the lock costs a line)\n",
                median(locked.line_us) / median(unlocked.bare_us));

    DeleteFileW(log_file.c_str());
    std::error_code ignored;
    std::filesystem::remove_all(std::filesystem::path(folder), ignored);
    return 0;
}
