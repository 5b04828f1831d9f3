// Benchmark probe, loaded by the stand-in game: a whole verify_game of the running game (the
// process's shared digest emptied first, so that it hashes) next to hashing the executable
// alone, and the shared digest hashing and taken from its record, as medians over several runs.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/support/bench_clock.hpp"
#include "runtime/game/file_digest.hpp"
#include "runtime/game/game_context.hpp"
#include "runtime/game/shared_digest.hpp"

namespace {

using bench_clock::now_ms;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void out(const char* text) {
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text, static_cast<DWORD>(std::char_traits<char>::length(text)),
              &written, nullptr);
}

} // namespace

extern "C" __declspec(dllexport) int tw_standin_probe(void) {
    constexpr int runs = 15;
    wchar_t path[1040] = {};
    GetModuleFileNameW(nullptr, path, 1040);

    std::vector<double> hash_ms, shared_hash_ms, shared_reuse_ms, verify_ms, verify_shared_ms;
    bool all_ok = true;
    for (int i = 0; i < runs; ++i) {
        std::string digest, error;
        double t0 = now_ms();
        all_ok &= tw::game::sha256_file(path, digest, error);
        hash_ms.push_back(now_ms() - t0);

        // The shared digest: read through the file's handle into an empty record, then taken
        // from the record.
        tw::game::discard_shared_digest();
        t0 = now_ms();
        all_ok &= tw::game::shared_file_digest(path, digest, error);
        shared_hash_ms.push_back(now_ms() - t0);
        t0 = now_ms();
        all_ok &= tw::game::shared_file_digest(path, digest, error);
        shared_reuse_ms.push_back(now_ms() - t0);

        tw::game::game_context context; // a fresh context: nothing cached from the last run
        tw::game::discard_shared_digest(); // nor in the process: this verify_game hashes
        t0 = now_ms();
        all_ok &= context.verify_game(true, true);
        verify_ms.push_back(now_ms() - t0);

        tw::game::game_context later; // a later module: the digest from the record
        t0 = now_ms();
        all_ok &= later.verify_game(true, true);
        verify_shared_ms.push_back(now_ms() - t0);
    }
    WIN32_FILE_ATTRIBUTE_DATA attributes{};
    GetFileAttributesExW(path, GetFileExInfoStandard, &attributes);
    const double mib = static_cast<double>(attributes.nFileSizeLow) / (1024.0 * 1024.0);
    const double h = median(hash_ms), v = median(verify_ms);
    char line[512];
    std::snprintf(line, sizeof line,
                  "bench_verify: executable %.1f MiB; sha256_file %.2f ms (%.0f MB/s); verify_game %.2f ms; "
                  "ratio verify/hash %.3f (aim <= 1.10); all accepted: %s\n",
                  mib, h, mib * 1.048576 / (h / 1000.0), v, v / h, all_ok ? "yes" : "NO");
    out(line);
    std::snprintf(line, sizeof line,
                  "bench_verify: shared_file_digest hashing %.2f ms, from the record %.3f ms; verify_game of a later "
                  "module (digest from the record) %.2f ms\n",
                  median(shared_hash_ms), median(shared_reuse_ms), median(verify_shared_ms));
    out(line);
    return all_ok ? 1 : 0;
}
