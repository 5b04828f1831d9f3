// Benchmark probe, loaded by a stand-in client whose executable does not match the mapping (a
// copy grown to 64 MiB): loads mrox_gly.dll beside it again and again and times load to the
// refusal status (state 2), the module's whole refusal path, next to sha256_file of the same
// executable in this process. Prints one "bench_refusal:" line.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/support/bench_clock.hpp"
#include "runtime/game/file_digest.hpp"
#include "runtime/game/shared_digest.hpp"
#include "tw/launcher.h"

namespace {

using bench_clock::now_ms;

void out(const std::string& text) {
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

// Load to the first published status; -1 when the module did not load or publish in time.
double one_refusal(const std::wstring& dll, mod_status& status) {
    const double t0 = now_ms();
    const HMODULE module = LoadLibraryW(dll.c_str());
    if (module == nullptr) return -1;
    const auto read = reinterpret_cast<twmod_status_fn>(reinterpret_cast<void*>(GetProcAddress(module, TWMOD_EXPORT_STATUS)));
    const auto shutdown =
        reinterpret_cast<twmod_shutdown_fn>(reinterpret_cast<void*>(GetProcAddress(module, TWMOD_EXPORT_SHUTDOWN)));
    double elapsed = -1;
    status = {};
    while (read != nullptr && now_ms() - t0 < 30000) {
        if (read(&status, sizeof status) == 1 && status.state != TWMOD_STATE_NOT_PUBLISHED) {
            elapsed = now_ms() - t0;
            break;
        }
        SwitchToThread();
    }
    if (shutdown != nullptr) shutdown();
    FreeLibrary(module);
    return elapsed;
}

} // namespace

extern "C" __declspec(dllexport) int tw_standin_probe(void) {
    constexpr int runs = 9;
    wchar_t path[1040] = {};
    GetModuleFileNameW(nullptr, path, 1040);
    std::wstring dll = path;
    dll = dll.substr(0, dll.find_last_of(L'\\') + 1) + L"mrox_gly.dll";

    // The same bytes in a file that is not the running image, for comparison.
    const std::wstring copy = std::wstring(path) + L".copy";
    CopyFileW(path, copy.c_str(), FALSE);
    std::vector<double> refusal_ms, hash_ms, copy_ms;
    mod_status status{};
    bool all_refused = true;
    for (int i = 0; i < runs; ++i) {
        std::string digest, error;
        const double t0 = now_ms();
        tw::game::sha256_file(path, digest, error);
        hash_ms.push_back(now_ms() - t0);
        const double t1 = now_ms();
        tw::game::sha256_file(copy, digest, error);
        copy_ms.push_back(now_ms() - t1);
        // The module hashes the executable itself, as the first module of a game does.
        tw::game::discard_shared_digest();
        const double r = one_refusal(dll, status);
        all_refused &= r >= 0 && status.state == TWMOD_STATE_STOPPED;
        refusal_ms.push_back(r);
    }
    std::sort(refusal_ms.begin(), refusal_ms.end());
    std::sort(hash_ms.begin(), hash_ms.end());
    std::sort(copy_ms.begin(), copy_ms.end());
    DeleteFileW(copy.c_str());
    char line[512];
    std::snprintf(line, sizeof line,
                  "bench_refusal: load_to_refusal best_ms=%.2f median_ms=%.2f; sha256_file of the running executable "
                  "best_ms=%.2f median_ms=%.2f, of a copy best_ms=%.2f median_ms=%.2f; refused: %s (%s)\n",
                  refusal_ms.front(), refusal_ms[refusal_ms.size() / 2], hash_ms.front(), hash_ms[hash_ms.size() / 2],
                  copy_ms.front(), copy_ms[copy_ms.size() / 2],
                  all_refused ? "yes" : "NO", status.message);
    out(line);
    return all_refused ? 0 : 1;
}
