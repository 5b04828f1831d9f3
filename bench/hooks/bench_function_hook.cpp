// Cost of a function hook: calls of a small function unhooked, through a minimal jmp detour to
// a replacement that calls a trampoline, through this runtime's function hook (untyped, and the
// typed form with its exception-catching caller; with the 14-byte absolute patch where no
// memory within 2 GB is free; two function hooks of one mod stacked), on 1 and on 8 threads at once, side by side
// in one run, in ns per call. Goals: the function hook adds at most 2x what the minimal detour
// adds on one thread, and on 8 threads at most 2x its one-thread cost (nothing per call that
// the threads share).
// Run under Wine: cmake/wine-run.sh build-*/bin/bench_function_hook.exe
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/bench_clock.hpp"
#include "runtime/game/game_context.hpp"
#include "tests/hooks/far_code.hpp" // a code page with no free memory within 2 GB
#include "tw/hooks.hpp"

namespace {

using function2 = std::uint64_t (*)(std::uint64_t, std::uint64_t);

constexpr int calls_per_thread = 2'000'000;
constexpr int runs = 7;

function2 detour_trampoline = nullptr;
function2 hook_original = nullptr;
void* untyped_original = nullptr;

std::uint64_t detour_replacement(std::uint64_t a, std::uint64_t b) { return detour_trampoline(a, b) + 1; }
std::uint64_t untyped_replacement(std::uint64_t a, std::uint64_t b) {
    return reinterpret_cast<function2>(untyped_original)(a, b) + 1;
}
std::uint64_t typed_replacement(std::uint64_t a, std::uint64_t b) { return hook_original(a, b) + 1; }
void* far_original = nullptr;
void* lower_original = nullptr;
void* upper_original = nullptr;
std::uint64_t far_replacement(std::uint64_t a, std::uint64_t b) { return reinterpret_cast<function2>(far_original)(a, b) + 1; }
std::uint64_t lower_replacement(std::uint64_t a, std::uint64_t b) {
    return reinterpret_cast<function2>(lower_original)(a, b) + 1;
}
std::uint64_t upper_replacement(std::uint64_t a, std::uint64_t b) {
    return reinterpret_cast<function2>(upper_original)(a, b) + 1;
}

void put(std::uint8_t* at, const std::vector<std::uint8_t>& bytes) { std::memcpy(at, bytes.data(), bytes.size()); }

std::int32_t rel32(const std::uint8_t* next_instruction, const void* destination) {
    return static_cast<std::int32_t>(reinterpret_cast<std::intptr_t>(destination) -
                                     reinterpret_cast<std::intptr_t>(next_instruction));
}

void jump_rel32(std::uint8_t* at, const void* destination) {
    at[0] = 0xE9;
    const std::int32_t rel = rel32(at + 5, destination);
    std::memcpy(at + 1, &rel, 4);
}

void jump_absolute(std::uint8_t* at, const void* destination) {
    const std::uint8_t code[] = {0xFF, 0x25, 0, 0, 0, 0}; // jmp qword [rip+0], then the address
    std::memcpy(at, code, sizeof code);
    const auto address = reinterpret_cast<std::uintptr_t>(destination);
    std::memcpy(at + 6, &address, 8);
}

// The least a detour does: the function's first bytes jump to a thunk that jumps to the
// replacement; the trampoline runs the displaced instruction and jumps back.
void place_minimal_detour(std::uint8_t* function, std::uint8_t* thunk, std::uint8_t* trampoline) {
    jump_absolute(thunk, reinterpret_cast<void*>(&detour_replacement));
    std::memcpy(trampoline, function, 5); // mov [rsp+8],rbx
    jump_rel32(trampoline + 5, function + 5);
    detour_trampoline = reinterpret_cast<function2>(trampoline);
    jump_rel32(function, thunk);
}

// ns per call on each of threads threads calling function at once: the median of runs, each
// the mean over the threads.
double time_calls(function2 target, int threads) {
    std::vector<double> samples;
    for (int run = 0; run < runs; ++run) {
        std::atomic<int> ready{0};
        std::atomic<bool> go{false};
        std::vector<double> per_thread(static_cast<std::size_t>(threads));
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([&, t] {
                function2 volatile function = target;
                ready.fetch_add(1);
                while (!go.load()) {
                }
                const double start = bench_clock::now_ns();
                std::uint64_t sum = 0;
                for (int i = 0; i < calls_per_thread; ++i) sum += function(static_cast<std::uint64_t>(i), 1);
                per_thread[static_cast<std::size_t>(t)] = (bench_clock::now_ns() - start) / calls_per_thread;
                if (sum == 42) std::puts("");
            });
        }
        while (ready.load() < threads) {
        }
        go.store(true);
        for (auto& worker : workers) worker.join();
        double mean = 0;
        for (const double v : per_thread) mean += v / threads;
        samples.push_back(mean);
    }
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

} // namespace

int main() {
    auto* page = static_cast<std::uint8_t*>(VirtualAlloc(nullptr, 0x4000, MEM_RESERVE | MEM_COMMIT, PAGE_EXECUTE_READWRITE));
    if (page == nullptr) return 1;
    std::memset(page, 0xCC, 0x4000);
    // mov [rsp+8],rbx; lea rax,[rcx+rdx]; mov rbx,[rsp+8]; ret
    const std::vector<std::uint8_t> code{0x48, 0x89, 0x5C, 0x24, 0x08, 0x48, 0x8D, 0x04, 0x11,
                                         0x48, 0x8B, 0x5C, 0x24, 0x08, 0xC3};
    enum { plain, detour, hooked, typed, far_hooked, stacked, copies };
    std::uint8_t* at[copies];
    hooks_test::far_code far_page;
    if (!far_page.ready()) {
        std::puts("no free range for a far page");
        return 1;
    }
    for (int i = 0; i < copies; ++i) {
        at[i] = i == far_hooked ? far_page.at(0x100) : page + 0x100 * (i + 1); // a cache line of its own each
        put(at[i], code);
    }
    place_minimal_detour(at[detour], page + 0x1000, page + 0x1100);
    FlushInstructionCache(GetCurrentProcess(), page, 0x4000);
    // Hooks are refused until the game is identified; this program is the "game" here.
    tw::game::current_game().set_base_for_testing(GetModuleHandleW(nullptr), false);
    std::string text;
    if (tw::mod::add_function_hook(at[hooked], reinterpret_cast<void*>(&untyped_replacement), &untyped_original, text) != 0 ||
        tw::mod::add_function_hook(at[typed], &typed_replacement, &hook_original, text) != 0 ||
        tw::mod::add_function_hook(at[far_hooked], reinterpret_cast<void*>(&far_replacement), &far_original, text) != 0 ||
        tw::mod::add_function_hook(at[stacked], reinterpret_cast<void*>(&lower_replacement), &lower_original, text) != 0 ||
        tw::mod::add_function_hook(at[stacked], reinterpret_cast<void*>(&upper_replacement), &upper_original, text) != 0) {
        std::printf("function hook failed: %s\n", text.c_str());
        return 1;
    }
    const auto call = [&](int i) { return reinterpret_cast<function2>(at[i]); };
    if (call(plain)(2, 3) != 5 || call(detour)(2, 3) != 6 || call(hooked)(2, 3) != 6 || call(typed)(2, 3) != 6 ||
        call(far_hooked)(2, 3) != 6 || call(stacked)(2, 3) != 7 || at[far_hooked][0] != 0xFF) {
        std::puts("a hooked function gives the wrong result");
        return 1;
    }

    const char* const names[copies] = {"unhooked", "minimal jmp detour + trampoline", "function hook",
                                       "function hook, typed (catching caller)",
                                       "function hook, absolute patch (far stub)", "two function hooks of one mod"};
    double ns[copies][2];
    for (int i = 0; i < copies; ++i) {
        ns[i][0] = time_calls(call(i), 1);
        ns[i][1] = time_calls(call(i), 8);
    }
    std::printf("%-42s %12s %12s   (ns per call, median of %d runs of %d calls per thread)\n", "", "1 thread",
                "8 threads", runs, calls_per_thread);
    for (int i = 0; i < copies; ++i) {
        std::printf("%-42s %12.2f %12.2f", names[i], ns[i][0], ns[i][1]);
        if (i != plain) std::printf("   added %.2f / %.2f", ns[i][0] - ns[plain][0], ns[i][1] - ns[plain][1]);
        std::printf("\n");
    }
    const double detour_added = ns[detour][0] - ns[plain][0];
    for (int i : {hooked, typed, far_hooked}) {
        const double added = ns[i][0] - ns[plain][0];
        std::printf("%s: adds %.2fx what the detour adds on 1 thread (goal <= 2); 8 threads cost %.2fx one (goal <= 2)\n",
                    names[i], detour_added > 0 ? added / detour_added : 0.0, ns[i][1] / ns[i][0]);
    }
    std::printf("%s: adds %.2fx what one function hook adds on 1 thread\n", names[stacked],
                (ns[stacked][0] - ns[plain][0]) / std::max(0.01, ns[hooked][0] - ns[plain][0]));
    return 0;
}
