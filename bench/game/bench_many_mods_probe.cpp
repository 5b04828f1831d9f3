// Benchmark probe, loaded by the stand-in game: N mod modules (copies of the idle test mod,
// each with its own copy of the runtime) loaded at once, timed from the first load until every
// one has checked the game, for N = 1, 5, 10 and 20. Each N twice: with the process's shared
// digest record emptied first (so that one module hashes the executable, the others wait for
// it), and with the record in place (no module hashes: the loads alone). Printed side by side
// with one sha256_file of the executable, the floor "one hash plus the loads", and what N
// modules that each hashed would cost.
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

constexpr int counts[] = {1, 5, 10, 20};
constexpr int max_mods = 20;
constexpr int rounds = 7;

void out(const std::string& text) {
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

template <typename Function>
Function export_of(HMODULE module, const char* name) {
    return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

std::wstring copy_name(const std::wstring& folder, int i) {
    return folder + L"bench_many_mod_" + std::to_wstring(i) + L".dll";
}

// Loads n copies back to back and waits until each has published its first status; the ms
// from the first load to the last status, or -1. Every copy is shut down and unloaded again.
double load_all(const std::wstring& folder, int n) {
    std::vector<HMODULE> modules;
    const double t0 = now_ms();
    for (int i = 0; i < n; ++i) modules.push_back(LoadLibraryW(copy_name(folder, i).c_str()));
    bool all = true;
    const ULONGLONG deadline = GetTickCount64() + 30000;
    for (HMODULE m : modules) {
        const auto status = m != nullptr ? export_of<twmod_status_fn>(m, TWMOD_EXPORT_STATUS) : nullptr;
        mod_status s{};
        while (status != nullptr && GetTickCount64() < deadline &&
               !(status(&s, sizeof s) == 1 && s.state != TWMOD_STATE_NOT_PUBLISHED))
            SwitchToThread();
        all = all && status != nullptr && s.state != TWMOD_STATE_NOT_PUBLISHED;
    }
    const double elapsed = now_ms() - t0;
    for (HMODULE m : modules) {
        if (m == nullptr) continue;
        if (const auto shutdown = export_of<twmod_shutdown_fn>(m, TWMOD_EXPORT_SHUTDOWN)) shutdown();
        FreeLibrary(m);
    }
    // A module's thread may keep it mapped a little longer; the next round must load it anew.
    for (int i = 0; i < n; ++i)
        while (GetModuleHandleW(copy_name(folder, i).c_str()) != nullptr && GetTickCount64() < deadline) Sleep(1);
    return all ? elapsed : -1;
}

} // namespace

extern "C" __declspec(dllexport) int tw_standin_probe(void) {
    wchar_t path[1040] = {};
    GetModuleFileNameW(nullptr, path, 1040);
    const std::wstring exe = path;
    const std::wstring folder = exe.substr(0, exe.find_last_of(L'\\') + 1);
    for (int i = 0; i < max_mods; ++i)
        if (!CopyFileW((folder + L"digest_share_mod.dll").c_str(), copy_name(folder, i).c_str(), FALSE)) {
            out("bench_many_mods: digest_share_mod.dll not found beside the game\n");
            return 1;
        }

    std::vector<double> hash_ms;
    for (int i = 0; i < rounds; ++i) {
        std::string digest, error;
        const double t0 = now_ms();
        tw::game::sha256_file(exe, digest, error);
        hash_ms.push_back(now_ms() - t0);
    }
    load_all(folder, 1); // warm-up

    std::vector<double> shared_ms[std::size(counts)], loads_ms[std::size(counts)];
    int failures = 0;
    for (int round = 0; round < rounds; ++round)
        for (std::size_t k = 0; k < std::size(counts); ++k) {
            tw::game::discard_shared_digest();
            const double shared = load_all(folder, counts[k]);
            const double loads = load_all(folder, counts[k]); // the record from the run before
            failures += (shared < 0) + (loads < 0);
            shared_ms[k].push_back(shared);
            loads_ms[k].push_back(loads);
        }

    WIN32_FILE_ATTRIBUTE_DATA attributes{};
    GetFileAttributesExW(exe.c_str(), GetFileExInfoStandard, &attributes);
    const double mib = (static_cast<double>(attributes.nFileSizeHigh) * 4294967296.0 + attributes.nFileSizeLow) /
                       (1024.0 * 1024.0);
    const double hash = median(hash_ms);
    char line[256];
    std::snprintf(line, sizeof line,
                  "bench_many_mods: executable %.1f MiB, one sha256_file %.2f ms; medians of %d rounds; "
                  "load to every module's first status:\n",
                  mib, hash, rounds);
    out(line);
    out("  modules  one shared hash   loads alone   floor (hash + loads)   ratio (aim <= 1.20)   if each hashed\n");
    for (std::size_t k = 0; k < std::size(counts); ++k) {
        const double s = median(shared_ms[k]), l = median(loads_ms[k]);
        std::snprintf(line, sizeof line, "  %7d  %12.2f ms  %9.2f ms  %18.2f ms  %20.3f  %11.2f ms\n", counts[k], s, l,
                      hash + l, s / (hash + l), counts[k] * hash + l);
        out(line);
    }
    std::snprintf(line, sizeof line, "bench_many_mods: failures %d\n", failures);
    out(line);
    for (int i = 0; i < max_mods; ++i) DeleteFileW(copy_name(folder, i).c_str());
    return failures;
}
