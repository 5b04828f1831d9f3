// From the fault to the end of the game, with the crash report and without it: each test mod
// of tests/crash that crashes the stand-in client in one way, built with the report and
// without it, run a few times alternately as a game process of its own, with a crash handler
// of the game's own that ends the game at once. The mod prints the
// performance counter just before its fault; the time to the process's end is taken here.
// Medians printed side by side.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/process_runner.hpp"


namespace {

// The time from the mod's mark to the process's end (its output closed), in ms; negative
// when the run gave none.
double fault_to_exit_ms(const std::wstring& dll, const std::string& folder) {
    const auto result = test_support::run_in_folder(L"tidewright64.exe --run-ms 30000 " + dll,
                                                    test_support::fresh_folder(folder));
    LARGE_INTEGER ended{};
    QueryPerformanceCounter(&ended);
    const std::string mark = "crash_mod: fault at ";
    const auto at = result.output.find(mark);
    if (!result.started || at == std::string::npos) return -1;
    const long long fault = std::strtoll(result.output.c_str() + at + mark.size(), nullptr, 10);
    LARGE_INTEGER frequency{};
    QueryPerformanceFrequency(&frequency);
    return static_cast<double>(ended.QuadPart - fault) * 1e3 / static_cast<double>(frequency.QuadPart);
}

double median(std::vector<double> v) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main() {
    constexpr int runs = 5;
    // The game ends through a crash handler of its own (as games' crash reporters do) rather
    // than through Wine's debugger, whose backtrace takes seconds.
    SetEnvironmentVariableW(L"TW_CRASH_GAME_HANDLER", L"1");
    const wchar_t* kinds[] = {L"null_read",   L"code_write", L"uncaught_throw",        L"bad_write_ptr_then_crash",
                              L"late_handler_then_crash", L"dllmain_fault_then_crash", L"loader_lock", L"heap_lock",
                              L"abort",       L"thread_throws"};
    std::printf("bench_crash_exit: ms from the fault to the end of the game, median of %d runs each\n", runs);
    std::printf("bench_crash_exit: %-34s %12s %12s %10s\n", "crash", "no report", "report", "difference");
    int run_number = 0;
    for (const wchar_t* kind : kinds) {
        std::vector<double> plain, reported;
        const std::wstring mod = std::wstring(L"crash_") + kind;
        for (int i = 0; i < runs; ++i) {
            const std::string folder = "bench_crash_exit_" + std::to_string(run_number++);
            const double a = fault_to_exit_ms(mod + L"_unreported.dll", folder + "_a");
            const double b = fault_to_exit_ms(mod + L".dll", folder + "_b");
            if (a >= 0) plain.push_back(a);
            if (b >= 0) reported.push_back(b);
        }
        const std::string name(mod.begin(), mod.end());
        std::printf("bench_crash_exit: %-34s %12.1f %12.1f %+10.1f\n", name.c_str(), median(plain), median(reported),
                    median(reported) - median(plain));
    }
    return 0;
}
