// The cost of one tw::mod::log line against the bare platform calls every line has to make
// (GetTempPathW, the append mutex's wait and release, CreateFileW, WriteFile, CloseHandle)
// for the same bytes, in the same process and the same folder. Rounds of both alternate so
// that the file's growth and the machine's noise fall on both alike.
//   bench_log_line [lines per round] [rounds]
#include "runtime/log/log.hpp"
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

double bare_round(int lines, HANDLE mutex, const std::vector<std::string>& bytes) {
    const double start = now_us();
    for (int i = 0; i < lines; ++i) {
        wchar_t path[520 + 32];
        const DWORD r = GetTempPathW(520, path);
        std::wcscpy(path + (r < 520 ? r : 0), tw::log::log_file_name);
        WaitForSingleObject(mutex, 1000);
        const HANDLE file = CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                        OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE) {
            DWORD written = 0;
            const std::string& line = bytes[static_cast<std::size_t>(i)];
            WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
            CloseHandle(file);
        }
        ReleaseMutex(mutex);
    }
    return (now_us() - start) / lines;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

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
    const HANDLE mutex = CreateMutexW(nullptr, FALSE, tw::log::append_mutex_name);
    std::vector<std::string> bytes;
    for (int i = 0; i < lines; ++i) bytes.push_back(same_bytes(i));

    // Warm-up: the session check and the mutex opening happen on the first line only.
    runtime_round(50);
    bare_round(50, mutex, bytes);

    std::vector<double> runtime_us, bare_us, ratios;
    for (int round = 0; round < rounds; ++round) {
        DeleteFileW(log_file.c_str());
        const double a = round % 2 ? bare_round(lines, mutex, bytes) : runtime_round(lines);
        DeleteFileW(log_file.c_str());
        const double b = round % 2 ? runtime_round(lines) : bare_round(lines, mutex, bytes);
        const double runtime = round % 2 ? b : a, bare = round % 2 ? a : b;
        runtime_us.push_back(runtime);
        bare_us.push_back(bare);
        ratios.push_back(runtime / bare);
    }

    std::printf("line of %zu bytes, %d lines x %d rounds each, file only (no console)\n", bytes[0].size(), lines,
                rounds);
    std::printf("tw::mod::log line         median %8.2f us  min %8.2f us\n", median(runtime_us),
                *std::min_element(runtime_us.begin(), runtime_us.end()));
    std::printf("bare platform calls       median %8.2f us  min %8.2f us\n", median(bare_us),
                *std::min_element(bare_us.begin(), bare_us.end()));
    std::printf("ratio (runtime / bare)    median %8.3f     of medians %.3f\n", median(ratios),
                median(runtime_us) / median(bare_us));

    DeleteFileW(log_file.c_str());
    std::error_code ignored;
    std::filesystem::remove_all(std::filesystem::path(folder), ignored);
    return 0;
}
