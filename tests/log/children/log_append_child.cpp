// Logs lines through the runtime with the platform check answered one way, and reports what
// the lines did with the log file's append mutex:
//   log_append_child <platform> <results>
// platform: learnt     learnt from ntdll, as a mod's worker thread learns it
//           windows    learnt from this program's own executable (no wine_get_version)
//           fake_wine  learnt from fake_wine_module.dll beside it (exports wine_get_version)
//           unknown    nothing learnt (lines from DllMain, before the worker thread runs)
// Results: needs_lock, ntdll_exports, self_exports, first_line_ms, timeouts (waits for the
// mutex that ran out), mutex_exists (after the lines; this program makes none itself).
// Exit codes: 0 done, 2 bad arguments.
#include "runtime/log/append_platform.hpp"
#include "runtime/log/log_file.hpp"
#include "tests/log/children/child_report.hpp"
#include "tests/log/support/test_folder.hpp"
#include "tw/mod.hpp"

#include <chrono>
#include <string>

int wmain(int argc, wchar_t** argv) {
    if (argc < 3) return 2;
    const std::wstring platform = argv[1];
    tw::log_test::child_report report(argv[2]);
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    const HMODULE self = GetModuleHandleW(nullptr);
    if (platform == L"learnt") {
        tw::log::learn_append_platform();
    } else if (platform == L"windows") {
        tw::log::learn_append_platform_from(self);
    } else if (platform == L"fake_wine") {
        const HMODULE fake = LoadLibraryW((tw::log_test::executable_folder() + L"fake_wine_module.dll").c_str());
        if (fake == nullptr) return 2;
        tw::log::learn_append_platform_from(fake);
    } else if (platform != L"unknown") {
        return 2;
    }
    report.put("needs_lock", tw::log::appends_need_lock() ? 1 : 0);
    report.put("ntdll_exports", tw::log::exports_wine_version(ntdll) ? 1 : 0);
    report.put("self_exports", tw::log::exports_wine_version(self) ? 1 : 0);

    using clock = std::chrono::steady_clock;
    const auto start = clock::now();
    tw::mod::log("append line 0");
    report.put("first_line_ms", std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - start).count());
    for (int i = 1; i < 5; ++i) tw::mod::log("append line %d", i);
    report.put("timeouts", static_cast<long long>(tw::log::append_lock_timeouts()));

    wchar_t folder[MAX_PATH + 1] = {};
    GetTempPathW(MAX_PATH + 1, folder);
    wchar_t name[64];
    const bool named = tw::log::append_mutex_name_for((std::wstring(folder) + L"tidewright_mods.log").c_str(), name, 64);
    const HANDLE existing = named ? OpenMutexW(SYNCHRONIZE, FALSE, name) : nullptr;
    report.put("mutex_exists", existing != nullptr ? 1 : 0);
    if (existing != nullptr) CloseHandle(existing);
    return 0;
}
