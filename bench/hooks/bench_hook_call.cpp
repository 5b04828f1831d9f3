// Cost of a hook: a call through a hooked function with one empty callback against the same
// call unhooked, in ns per call, with the parts of the stub's work timed alone.
// Run under Wine: cmake/wine-run.sh build-*/bin/bench_hook_call.exe
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "bench/support/bench_clock.hpp"
#include "runtime/hooks/hook_install.hpp"
#include "runtime/hooks/hook_registry.hpp"
#include "runtime/hooks/hook_removal.hpp"

namespace {

using function2 = std::uint64_t (*)(std::uint64_t, std::uint64_t);

constexpr int calls_per_run = 5'000'000;

// Median over runs of the ns per call of body(calls_per_run).
template <class Body>
double median_ns_per_call(Body body) {
    return bench_clock::median_ns(calls_per_run, body);
}

void empty_callback(tw::mod::hook_context*, std::uintptr_t) {}

double time_calls(function2 target) {
    function2 volatile function = target;
    return median_ns_per_call([&](int n) {
        std::uint64_t sum = 0;
        for (int i = 0; i < n; ++i) sum += function(static_cast<std::uint64_t>(i), 1);
        if (sum == 42) std::puts("");
    });
}

} // namespace

int main() {
    // mov [rsp+8],rbx; lea rax,[rcx+rdx]; mov rbx,[rsp+8]; ret
    const std::uint8_t code[] = {0x48, 0x89, 0x5C, 0x24, 0x08, 0x48, 0x8D, 0x04, 0x11,
                                 0x48, 0x8B, 0x5C, 0x24, 0x08, 0xC3};
    auto* page = static_cast<std::uint8_t*>(
        VirtualAlloc(nullptr, 0x1000, MEM_RESERVE | MEM_COMMIT, PAGE_EXECUTE_READWRITE));
    if (page == nullptr) return 1;
    std::memcpy(page + 0x40, code, sizeof code);
    FlushInstructionCache(GetCurrentProcess(), page, 0x1000);
    const auto function = reinterpret_cast<function2>(page + 0x40);

    time_calls(function); // warm up
    const double plain = time_calls(function);

    std::string text;
    if (tw::hooks::install_hook(page + 0x40, empty_callback, 0, text) != 0) {
        std::printf("install failed: %s\n", text.c_str());
        return 1;
    }
    time_calls(function);
    const double hooked = time_calls(function);

    // The stub calls each callback through a compiled caller that catches exceptions. For the
    // cost of that guard, the same stub with its caller word pointed at "jmp r8": the callback
    // is then reached straight from the stub, as without the guard. Alternated, medians kept.
    std::uintptr_t* caller_word = nullptr;
    {
        tw::checked_lock lock(tw::hooks::hook_lock);
        caller_word = &tw::hooks::find_record(page + 0x40)->stub->callback_caller;
    }
    const std::uintptr_t guarded_caller = *caller_word;
    const std::uint8_t jump_r8[] = {0x41, 0xFF, 0xE0};
    std::memcpy(page + 0x80, jump_r8, sizeof jump_r8);
    FlushInstructionCache(GetCurrentProcess(), page, 0x1000);
    // Pairs measured back to back, in alternating order, so that a busy machine's drift falls on
    // both sides; the median of each side and of the differences is printed.
    constexpr int pairs = 15;
    double guarded_samples[pairs], direct_samples[pairs], differences[pairs];
    const auto guarded_run = [&] {
        *caller_word = guarded_caller;
        return time_calls(function);
    };
    const auto direct_run = [&] {
        *caller_word = reinterpret_cast<std::uintptr_t>(page + 0x80);
        return time_calls(function);
    };
    for (int i = 0; i < pairs; ++i) {
        if (i % 2 == 0) {
            guarded_samples[i] = guarded_run();
            direct_samples[i] = direct_run();
        } else {
            direct_samples[i] = direct_run();
            guarded_samples[i] = guarded_run();
        }
        differences[i] = guarded_samples[i] - direct_samples[i];
    }
    *caller_word = guarded_caller;
    std::sort(guarded_samples, guarded_samples + pairs);
    std::sort(direct_samples, direct_samples + pairs);
    std::sort(differences, differences + pairs);
    const double guarded = guarded_samples[pairs / 2], direct = direct_samples[pairs / 2];
    const double difference = differences[pairs / 2];
    tw::hooks::add_callback(page + 0x40, empty_callback, 0, text);
    const double two_callbacks = time_calls(function);
    tw::hooks::remove_hook(page + 0x40, text);
    const double removed = time_calls(function);

    // The parts of a pass through the stub, alone.
    std::int32_t counter = 0;
    const double lock_pair = median_ns_per_call([&](int n) {
        for (int i = 0; i < n; ++i)
            asm volatile("lock incl %0\n\tlock decl %0" : "+m"(counter)::"memory", "cc");
    });
    const double flags_pair = median_ns_per_call([&](int n) {
        for (int i = 0; i < n; ++i) asm volatile("pushfq\n\tpopfq" ::: "memory", "cc");
    });
    const double pushes_pops = median_ns_per_call([&](int n) {
        for (int i = 0; i < n; ++i)
            asm volatile("push %%rax\n\tpush %%rcx\n\tpush %%rdx\n\tpush %%rbx\n\tpush %%rsp\n\tpush %%rbp\n\t"
                         "push %%rsi\n\tpush %%rdi\n\tpush %%r8\n\tpush %%r9\n\tpush %%r10\n\tpush %%r11\n\t"
                         "push %%r12\n\tpush %%r13\n\tpush %%r14\n\tpush %%r15\n\t"
                         "pop %%r15\n\tpop %%r14\n\tpop %%r13\n\tpop %%r12\n\tpop %%r11\n\tpop %%r10\n\t"
                         "pop %%r9\n\tpop %%r8\n\tpop %%rdi\n\tpop %%rsi\n\tpop %%rbp\n\tadd $8, %%rsp\n\t"
                         "pop %%rbx\n\tpop %%rdx\n\tpop %%rcx\n\tpop %%rax" ::: "memory");
    });

    std::printf("call unhooked:                 %6.2f ns\n", plain);
    std::printf("call hooked, one empty callback: %6.2f ns\n", hooked);
    std::printf("added by the hook:             %6.2f ns per call\n", hooked - plain);
    std::printf("hooked, two empty callbacks:   %6.2f ns (%.2f ns per further callback)\n",
                two_callbacks, two_callbacks - hooked);
    std::printf("call after removal:            %6.2f ns\n", removed);
    std::printf("one empty callback, called straight from the stub (before): %6.2f ns\n", direct);
    std::printf("one empty callback, through the catching caller (after):    %6.2f ns "
                "(median difference of %d pairs: %+.2f ns)\n",
                guarded, pairs, difference);
    std::printf("parts alone: lock inc + lock dec %.2f ns, pushfq + popfq %.2f ns, "
                "16 pushes + pops %.2f ns\n",
                lock_pair, flags_pair, pushes_pops);
    return 0;
}
