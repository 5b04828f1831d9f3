// Placing and removing 50 hooks: one by one (each placement or removal that cannot be one
// atomic write stops every other thread once) against one hook_group (every stub built first,
// the threads stopped once for all 50 patches; the same for the removal), side by side; with
// the game's other threads idle or busy, and with patches that fit one aligned word (one by one
// needs no stop then, while a group always stops the threads once: that is what makes all 50
// go live at one moment) or straddle one.
// Run under Wine: cmake/wine-run.sh build-*/bin/bench_hook_group.exe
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
#include "tw/hooks.hpp"

namespace {

constexpr std::size_t hook_count = 50;
constexpr int runs = 7;

void empty_callback(tw::mod::hook_context*, std::uintptr_t) {}

// hook_count functions "mov rax, imm32; ret", 64 bytes apart, each starting at offset from a
// 64-byte line: 0 keeps the 5-byte patch inside one aligned word, 6 makes it straddle one.
std::vector<void*> make_functions(std::size_t offset) {
    auto* page = static_cast<std::uint8_t*>(
        VirtualAlloc(nullptr, 0x10000, MEM_RESERVE | MEM_COMMIT, PAGE_EXECUTE_READWRITE));
    if (page == nullptr) return {};
    std::memset(page, 0xCC, 0x10000);
    std::vector<void*> functions;
    for (std::size_t i = 0; i < hook_count; ++i) {
        std::uint8_t* f = page + 64 * i + offset;
        const std::uint8_t code[] = {0x48, 0xC7, 0xC0, static_cast<std::uint8_t>(i), 0, 0, 0, 0xC3};
        std::memcpy(f, code, sizeof code);
        functions.push_back(f);
    }
    FlushInstructionCache(GetCurrentProcess(), page, 0x10000);
    return functions;
}

struct figures {
    double place_ms;
    double remove_ms;
};

double median(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

figures one_by_one(const std::vector<void*>& functions) {
    std::vector<double> place, remove;
    std::string text;
    for (int run = 0; run < runs; ++run) {
        double start = bench_clock::now_ms();
        for (void* f : functions) tw::mod::add_hook_callback(f, empty_callback, 0, text);
        place.push_back(bench_clock::now_ms() - start);
        start = bench_clock::now_ms();
        for (void* f : functions) tw::mod::remove_hook_callback(f, empty_callback, 0, text);
        remove.push_back(bench_clock::now_ms() - start);
    }
    return {median(place), median(remove)};
}

figures as_group(const std::vector<void*>& functions, bool& all_placed) {
    std::vector<double> place, remove;
    tw::mod::hook_group group;
    for (void* f : functions) group.add(f, empty_callback);
    all_placed = true;
    for (int run = 0; run < runs; ++run) {
        double start = bench_clock::now_ms();
        const tw::mod::hook_result placed = group.place_all();
        place.push_back(bench_clock::now_ms() - start);
        all_placed = all_placed && placed && group.all_placed();
        start = bench_clock::now_ms();
        group.remove_all();
        remove.push_back(bench_clock::now_ms() - start);
    }
    return {median(place), median(remove)};
}

} // namespace

int main() {
    tw::game::current_game().set_base_for_testing(GetModuleHandleW(nullptr), false);
    const std::vector<void*> in_word = make_functions(0);
    const std::vector<void*> straddling = make_functions(6);
    if (in_word.size() != hook_count || straddling.size() != hook_count) return 1;

    std::printf("%zu hooks (callbacks), median of %d runs, ms      one by one      group   (place | remove)\n",
                hook_count, runs);
    for (const int busy_threads : {0, 8}) {
        std::atomic<bool> stop{false};
        std::vector<std::thread> threads;
        for (int i = 0; i < busy_threads; ++i)
            threads.emplace_back([&] {
                while (!stop.load(std::memory_order_relaxed)) {
                    for (volatile int spin = 0; spin < 1000; ++spin) {
                    }
                    std::this_thread::yield();
                }
            });
        for (const bool straddle : {false, true}) {
            const std::vector<void*>& functions = straddle ? straddling : in_word;
            const figures single = one_by_one(functions);
            bool placed = false;
            const figures group = as_group(functions, placed);
            std::printf("%2d other threads busy, patch %-16s %8.2f | %6.2f   %8.2f | %6.2f%s\n", busy_threads,
                        straddle ? "straddles a word" : "in one word", single.place_ms, single.remove_ms,
                        group.place_ms, group.remove_ms, placed ? "" : "  (the group was refused)");
        }
        stop = true;
        for (std::thread& t : threads) t.join();
    }
    return 0;
}
