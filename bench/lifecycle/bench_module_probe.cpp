// Benchmark probe, loaded by the stand-in client: loads mrox_gly.dll again and again and
// times load-to-"running" and a clean twmod_shutdown, next to a whole verify_game alone and
// the 20 ms that remove_all_hooks always sleeps; and an unload without twmod_shutdown, from
// FreeLibrary to the module gone (its release watch looks every 25 ms, then shuts it down).
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/support/bench_clock.hpp"
#include "runtime/game/game_context.hpp"
#include "runtime/game/shared_digest.hpp"
#include "tw/launcher.h"

namespace {

using bench_clock::now_ms;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

void out(const std::string& text) {
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

} // namespace

extern "C" __declspec(dllexport) int tw_standin_probe(void) {
    constexpr int runs = 15;
    std::vector<double> verify_ms, load_ms, running_ms, shutdown_ms, careless_ms;
    int failures = 0;
    for (int i = 0; i < runs; ++i) {
        tw::game::game_context context;
        tw::game::discard_shared_digest(); // a whole check, hashing included
        double t0 = now_ms();
        failures += context.verify_game(true, true) ? 0 : 1;
        verify_ms.push_back(now_ms() - t0);

        // The module hashes the executable itself, as the first module of a game does.
        tw::game::discard_shared_digest();
        t0 = now_ms();
        HMODULE module = LoadLibraryW(L"mrox_gly.dll");
        if (module == nullptr) return -1;
        load_ms.push_back(now_ms() - t0);
        auto status = reinterpret_cast<twmod_status_fn>(GetProcAddress(module, TWMOD_EXPORT_STATUS));
        auto shutdown = reinterpret_cast<twmod_shutdown_fn>(GetProcAddress(module, TWMOD_EXPORT_SHUTDOWN));
        mod_status s{};
        do {
            status(&s, sizeof s);
        } while (s.state == TWMOD_STATE_NOT_PUBLISHED && now_ms() - t0 < 10000);
        running_ms.push_back(now_ms() - t0);
        failures += s.state == TWMOD_STATE_RUNNING ? 0 : 1;
        Sleep(20); // let tw_mod_start log its greeting

        // Every other run the launcher is careless: no shutdown, only FreeLibrary.
        t0 = now_ms();
        if (i % 2 == 0) {
            failures += shutdown() == TWMOD_SHUTDOWN_CLEAN ? 0 : 1;
            shutdown_ms.push_back(now_ms() - t0);
            FreeLibrary(module);
        } else {
            FreeLibrary(module);
            while (GetModuleHandleW(L"mrox_gly.dll") != nullptr && now_ms() - t0 < 10000) Sleep(1);
            careless_ms.push_back(now_ms() - t0);
            failures += GetModuleHandleW(L"mrox_gly.dll") == nullptr ? 0 : 1;
        }
    }
    const double v = median(verify_ms), l = median(load_ms), r = median(running_ms), d = median(shutdown_ms);
    const double c = median(careless_ms);
    char line[512];
    std::snprintf(line, sizeof line,
                  "bench_module: verify_game %.2f ms; LoadLibrary %.2f ms; load to running %.2f ms (verify_game + %.2f ms, aim <= +5); "
                  "clean shutdown %.2f ms (of which 20 ms is remove_all_hooks' sleep; aim <= 25); "
                  "unload without shutdown to the module gone %.2f ms; failures %d\n",
                  v, l, r, r - v, d, c, failures);
    out(line);
    return failures;
}
