// What place/remove churn of a mod costs the game: a game thread runs frames (a fixed amount of
// work, then a call of the per-frame function) while this thread places and removes a hook on
// that function without pause. Printed side by side for each kind of hook and patch: frames/s
// with no churn and during it, placements/s, thread freezes per placement, and the stub memory
// (regions, kept blocks) after the run. Two patches: one inside one aligned word (its write
// stops no thread; the look at the threads for removed stubs is the one freeze), one across
// two words (its write stops the threads, and the look happens in that same freeze).
// Run under Wine: cmake/wine-run.sh build-*/bin/bench_hook_churn.exe
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "bench/support/bench_clock.hpp"
#include "runtime/hooks/registry/hook_install.hpp"
#include "runtime/hooks/registry/hook_removal.hpp"
#include "runtime/hooks/stubs/stub_memory.hpp"
#include "runtime/threads/thread_freeze.hpp"

namespace {

using sum_fn = std::uint64_t (*)(std::uint64_t, std::uint64_t);
constexpr double phase_ms = 2000;

std::atomic<bool> stop_game{false};
std::atomic<std::uint64_t> frames{0};
std::atomic<sum_fn> per_frame{nullptr};

// About 0.3 ms of work, then the per-frame call.
void game_thread() {
    std::uint64_t state = 1;
    while (!stop_game.load(std::memory_order_relaxed)) {
        for (int i = 0; i < 100000; ++i) state = state * 6364136223846793005ull + 1442695040888963407ull;
        state += per_frame.load(std::memory_order_relaxed)(state & 0xFF, 1);
        frames.fetch_add(1, std::memory_order_relaxed);
    }
}

void* original = nullptr;
std::uint64_t replacement(std::uint64_t a, std::uint64_t b) {
    return reinterpret_cast<sum_fn>(std::atomic_ref<void*>(original).load(std::memory_order_acquire))(a, b);
}
void callback(tw::mod::hook_context*, std::uintptr_t) {}

struct phase {
    double frames_per_s = 0;
    double placements_per_s = 0;
    double freezes_per_placement = 0;
};

template <class Cycle>
phase run_phase(Cycle cycle) {
    const std::uint64_t frames_before = frames.load();
    const std::uint64_t freezes_before = tw::hooks::thread_freezes_begun();
    const double start = bench_clock::now_ms();
    long placements = 0;
    std::uint64_t placement_freezes = 0;
    while (bench_clock::now_ms() - start < phase_ms) placements += cycle(placement_freezes);
    const double elapsed_s = (bench_clock::now_ms() - start) / 1000.0;
    phase p;
    p.frames_per_s = static_cast<double>(frames.load() - frames_before) / elapsed_s;
    p.placements_per_s = placements / elapsed_s;
    p.freezes_per_placement = placements == 0 ? 0 : static_cast<double>(placement_freezes) / placements;
    (void)freezes_before;
    return p;
}

} // namespace

int main() {
    // mov [rsp+8],rbx; lea rax,[rcx+rdx]; ret, at two places: within one word and across two.
    const std::uint8_t code[] = {0x48, 0x89, 0x5C, 0x24, 0x08, 0x48, 0x8D, 0x04, 0x11, 0xC3};
    auto* page = static_cast<std::uint8_t*>(VirtualAlloc(nullptr, 0x1000, MEM_RESERVE | MEM_COMMIT, PAGE_EXECUTE_READWRITE));
    if (page == nullptr) return 1;
    std::memset(page, 0xCC, 0x1000);
    std::memcpy(page + 0x103, code, sizeof code);
    std::memcpy(page + 0x205, code, sizeof code);
    FlushInstructionCache(GetCurrentProcess(), page, 0x1000);

    per_frame.store(reinterpret_cast<sum_fn>(page + 0x103));
    std::thread game(game_thread);
    std::string text;
    std::printf("%-30s %10s %10s %12s %8s %6s %5s\n", "churn", "frames/s", "idle f/s", "placements/s", "freezes", "regions",
                "kept");
    struct row {
        const char* name;
        std::size_t offset;
        int kind; // 0 function hook, 1 callback
    };
    const row rows[] = {{"function hook, one-word patch", 0x103, 0},
                        {"function hook, across words", 0x205, 0},
                        {"callback, one-word patch", 0x103, 1},
                        {"callback, across words", 0x205, 1}};
    for (const row& r : rows) {
        void* target = page + r.offset;
        per_frame.store(reinterpret_cast<sum_fn>(target));
        const phase idle = run_phase([](std::uint64_t&) { Sleep(1); return 0L; });
        const phase churn = run_phase([&](std::uint64_t& freezes) {
            const std::uint64_t before = tw::hooks::thread_freezes_begun();
            const std::int32_t placed =
                r.kind == 0 ? tw::hooks::install_function_hook(target, reinterpret_cast<void*>(&replacement),
                                                               reinterpret_cast<void*>(&replacement), &original, nullptr, text)
                            : tw::hooks::install_hook(target, callback, 0, text);
            freezes += tw::hooks::thread_freezes_begun() - before;
            if (placed != 0) {
                std::printf("placement refused: %d %s\n", placed, text.c_str());
                return 0L;
            }
            if (r.kind == 0)
                tw::hooks::remove_function_hook(target, reinterpret_cast<void*>(&replacement), text);
            else
                tw::hooks::remove_hook(target, text);
            return 1L;
        });
        const tw::hooks::stub_memory_counts counts = tw::hooks::count_stub_memory();
        std::printf("%-30s %10.0f %10.0f %12.0f %8.2f %6zu %5zu\n", r.name, churn.frames_per_s, idle.frames_per_s,
                    churn.placements_per_s, churn.freezes_per_placement, counts.regions, counts.kept);
    }
    stop_game.store(true);
    game.join();
    tw::hooks::remove_all_hooks(100);
    const tw::hooks::stub_memory_counts end = tw::hooks::count_stub_memory();
    std::printf("after removing every hook: %zu regions, %zu blocks in use, %zu kept, %zu retired\n", end.regions,
                end.in_use, end.kept, end.retired);
    return 0;
}
