// Cost of a hook: calls through hooked functions against the same function unhooked and against
// a minimal hand-written detour, side by side in one run, in ns per call; then the cost of the
// catching caller and the parts of the stub's work timed alone.
// Run under Wine: cmake/wine-run.sh build-*/bin/bench_hook_call.exe
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/support/bench_clock.hpp"
#include "runtime/hooks/registry/hook_install.hpp"
#include "runtime/hooks/registry/hook_registry.hpp"
#include "runtime/hooks/registry/hook_removal.hpp"

namespace {

using function2 = std::uint64_t (*)(std::uint64_t, std::uint64_t);

constexpr int calls_per_run = 2'000'000;
constexpr int rounds = 21;

// Median over runs of the ns per call of body(calls_per_run).
template <class Body>
double median_ns_per_call(Body body) {
    return bench_clock::median_ns(calls_per_run, body);
}

void empty_callback(tw::mod::hook_context*, std::uintptr_t) {}
void carry_flipping_callback(tw::mod::hook_context* context, std::uintptr_t) { context->rflags ^= 1; }

double time_one_run(function2 target) {
    function2 volatile function = target;
    const double start = bench_clock::now_ns();
    std::uint64_t sum = 0;
    for (int i = 0; i < calls_per_run; ++i) sum += function(static_cast<std::uint64_t>(i), 1);
    if (sum == 42) std::puts("");
    return (bench_clock::now_ns() - start) / calls_per_run;
}

// Median of 7 runs.
double time_calls(function2 target) {
    double samples[7];
    for (double& sample : samples) sample = time_one_run(target);
    std::sort(samples, samples + 7);
    return samples[3];
}

void put(std::uint8_t* at, const std::vector<std::uint8_t>& bytes) { std::memcpy(at, bytes.data(), bytes.size()); }

std::int32_t rel32(const std::uint8_t* next_instruction, const void* destination) {
    return static_cast<std::int32_t>(reinterpret_cast<std::intptr_t>(destination) -
                                     reinterpret_cast<std::intptr_t>(next_instruction));
}

void append_u32(std::vector<std::uint8_t>& code, std::int32_t value) {
    std::uint8_t raw[4];
    std::memcpy(raw, &value, 4);
    code.insert(code.end(), raw, raw + 4);
}

// The least a detour can do for a callback at a function's entry: a jmp to a thunk that keeps
// the volatile registers (rax, rcx, rdx, r8-r11, xmm0-5; no flags, no context), calls the
// callback, runs the displaced instruction and jumps back.
void place_minimal_detour(std::uint8_t* function, std::uint8_t* thunk, std::uint8_t* callback_word) {
    std::vector<std::uint8_t> code{
        0x50, 0x51, 0x52, 0x41, 0x50, 0x41, 0x51, 0x41, 0x52, 0x41, 0x53, // push rax rcx rdx r8-r11
        0x48, 0x83, 0xC4, 0x80,                                           // add rsp,-128
        0x0F, 0x29, 0x44, 0x24, 0x20, 0x0F, 0x29, 0x4C, 0x24, 0x30,       // movaps [rsp+32..], xmm0-5
        0x0F, 0x29, 0x54, 0x24, 0x40, 0x0F, 0x29, 0x5C, 0x24, 0x50,
        0x0F, 0x29, 0x64, 0x24, 0x60, 0x0F, 0x29, 0x6C, 0x24, 0x70,
        0x31, 0xC9, 0x31, 0xD2,                                           // xor ecx,ecx; xor edx,edx
        0xFF, 0x15};                                                      // call [rip+callback_word]
    append_u32(code, rel32(thunk + code.size() + 4, callback_word));
    const std::vector<std::uint8_t> tail{
        0x0F, 0x28, 0x44, 0x24, 0x20, 0x0F, 0x28, 0x4C, 0x24, 0x30,       // movaps xmm0-5, [rsp+32..]
        0x0F, 0x28, 0x54, 0x24, 0x40, 0x0F, 0x28, 0x5C, 0x24, 0x50,
        0x0F, 0x28, 0x64, 0x24, 0x60, 0x0F, 0x28, 0x6C, 0x24, 0x70,
        0x48, 0x83, 0xEC, 0x80,                                           // sub rsp,-128
        0x41, 0x5B, 0x41, 0x5A, 0x41, 0x59, 0x41, 0x58, 0x5A, 0x59, 0x58, // pop r11-r8 rdx rcx rax
        0x48, 0x89, 0x5C, 0x24, 0x08,                                     // mov [rsp+8],rbx (displaced)
        0xE9};                                                            // jmp function+5
    code.insert(code.end(), tail.begin(), tail.end());
    append_u32(code, rel32(thunk + code.size() + 4, function + 5));
    put(thunk, code);
    const auto callback = reinterpret_cast<std::uintptr_t>(&empty_callback);
    std::memcpy(callback_word, &callback, 8);
    std::vector<std::uint8_t> patch{0xE9};
    append_u32(patch, rel32(function + 5, thunk));
    put(function, patch);
}

struct figures {
    const char* name;
    function2 function;
    double baseline_best = 0; // of the unhooked function it is compared with
    std::vector<double> samples;
    double best() const { return *std::min_element(samples.begin(), samples.end()); }
    double median() const {
        std::vector<double> sorted = samples;
        std::sort(sorted.begin(), sorted.end());
        return sorted[sorted.size() / 2];
    }
};

} // namespace

int main() {
    auto* page = static_cast<std::uint8_t*>(
        VirtualAlloc(nullptr, 0x2000, MEM_RESERVE | MEM_COMMIT, PAGE_EXECUTE_READWRITE));
    if (page == nullptr) return 1;
    std::memset(page, 0xCC, 0x2000);
    // mov [rsp+8],rbx; lea rax,[rcx+rdx]; mov rbx,[rsp+8]; ret
    const std::vector<std::uint8_t> code{0x48, 0x89, 0x5C, 0x24, 0x08, 0x48, 0x8D, 0x04, 0x11,
                                         0x48, 0x8B, 0x5C, 0x24, 0x08, 0xC3};
    // The same behind std (DF set at the hooked location, the full flags restore), cld before ret.
    std::vector<std::uint8_t> with_df{0xFD};
    with_df.insert(with_df.end(), code.begin(), code.end() - 1);
    with_df.insert(with_df.end(), {0xFC, 0xC3});
    // One copy per case, each in a cache line of its own.
    enum { plain, detour, none, one, four, carry, df_plain, df_one, copies };
    std::uint8_t* at[copies];
    for (int i = 0; i < copies; ++i) {
        at[i] = page + 0x40 + 0x40 * i;
        put(at[i], i == df_plain || i == df_one ? with_df : code);
    }
    place_minimal_detour(at[detour], page + 0x800, page + 0x7F8);
    FlushInstructionCache(GetCurrentProcess(), page, 0x2000);

    std::string text;
    const auto hook = [&](std::uint8_t* target, tw::mod::hook_function callback, int callbacks) {
        for (int i = 0; i < callbacks; ++i) {
            const std::int32_t result = i == 0 ? tw::hooks::install_hook(target, callback, 0, text)
                                               : tw::hooks::add_callback(target, callback, 0, text);
            if (result != 0) {
                std::printf("hook failed: %s\n", text.c_str());
                return false;
            }
        }
        return true;
    };
    std::uint8_t* const df_hooked = at[df_one] + 1;
    if (!hook(at[none], empty_callback, 1) || !hook(at[one], empty_callback, 1) ||
        !hook(at[four], empty_callback, 4) || !hook(at[carry], carry_flipping_callback, 1) ||
        !hook(df_hooked, empty_callback, 1))
        return 1;
    std::uintptr_t* caller_word = nullptr;
    {
        // A pass with no callback left: the slot emptied as a removal does, the hook kept.
        tw::checked_lock lock(tw::hooks::hook_lock);
        tw::hooks::find_record(at[none])->callbacks->slots[0].function = nullptr;
        caller_word = &tw::hooks::find_record(at[one])->stub->callback_caller;
    }

    const auto as_function = [](std::uint8_t* address) { return reinterpret_cast<function2>(address); };
    std::vector<figures> rows{
        {"unhooked", as_function(at[plain]), 0, {}},
        {"minimal hand-written detour", as_function(at[detour]), 0, {}},
        {"hooked, callback slot emptied", as_function(at[none]), 0, {}},
        {"hooked, one empty callback", as_function(at[one]), 0, {}},
        {"hooked, four empty callbacks", as_function(at[four]), 0, {}},
        {"hooked, callback flips CF", as_function(at[carry]), 0, {}},
        {"unhooked, DF set", as_function(at[df_plain]), 0, {}},
        {"hooked, DF set (popfq path)", as_function(at[df_one]), 0, {}},
    };
    for (figures& row : rows) time_one_run(row.function); // warm up
    // Rounds over every case, so that a busy machine's drift falls on all of them alike.
    for (int round = 0; round < rounds; ++round)
        for (figures& row : rows) row.samples.push_back(time_one_run(row.function));
    for (figures& row : rows) row.baseline_best = rows[0].best();
    rows[7].baseline_best = rows[6].best();

    std::printf("ns per call, %d rounds of %d calls: best, median, added to the unhooked best\n", rounds,
                calls_per_run);
    for (const figures& row : rows)
        std::printf("  %-32s %6.2f %6.2f   %+6.2f\n", row.name, row.best(), row.median(),
                    row.best() - row.baseline_best);
    const double per_further = (rows[4].best() - rows[3].best()) / 3;
    std::printf("  per further callback: %+.2f ns\n", per_further);

    // The stub calls each callback through a compiled caller that catches exceptions. For the
    // cost of that guard, the same stub with its caller word pointed at "jmp r8": the callback
    // is then reached straight from the stub, as without the guard. Pairs measured back to back,
    // in alternating order; the median of each side and of the differences is printed.
    const std::uintptr_t guarded_caller = *caller_word;
    put(page + 0x7F0, {0x41, 0xFF, 0xE0});
    FlushInstructionCache(GetCurrentProcess(), page, 0x2000);
    constexpr int pairs = 15;
    double guarded_samples[pairs], direct_samples[pairs], differences[pairs];
    const auto guarded_run = [&] {
        *caller_word = guarded_caller;
        return time_calls(as_function(at[one]));
    };
    const auto direct_run = [&] {
        *caller_word = reinterpret_cast<std::uintptr_t>(page + 0x7F0);
        return time_calls(as_function(at[one]));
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
    std::printf("one empty callback, called straight from the stub: %6.2f ns\n", direct_samples[pairs / 2]);
    std::printf("one empty callback, through the catching caller:   %6.2f ns "
                "(median difference of %d pairs: %+.2f ns)\n",
                guarded_samples[pairs / 2], pairs, differences[pairs / 2]);

    for (std::uint8_t* target : {at[none], at[one], at[four], at[carry], df_hooked})
        tw::hooks::remove_hook(target, text);
    std::printf("call after removal: %6.2f ns\n", time_calls(as_function(at[one])));

    // The parts of a pass through the stub, alone.
    std::int32_t counter = 0;
    const double lock_pair = median_ns_per_call([&](int n) {
        for (int i = 0; i < n; ++i)
            asm volatile("lock incl %0\n\tlock decl %0" : "+m"(counter)::"memory", "cc");
    });
    const double flags_pair = median_ns_per_call([&](int n) {
        for (int i = 0; i < n; ++i) asm volatile("pushfq\n\tpopfq" ::: "memory", "cc");
    });
    const double flags_sahf = median_ns_per_call([&](int n) {
        for (int i = 0; i < n; ++i)
            asm volatile("pushfq\n\tpushfq\n\tpop %%rax\n\txorl (%%rsp), %%eax\n\ttestl $0xfffff72a, %%eax\n\t"
                         "jnz 1f\n1:\n\tmovl (%%rsp), %%eax\n\txchg %%ah, %%al\n\tshl $4, %%al\n\t"
                         "add $0x80, %%al\n\tsahf\n\tlea 8(%%rsp), %%rsp" ::: "rax", "memory", "cc");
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
    std::printf("parts alone: lock inc + lock dec %.2f ns, pushfq + popfq %.2f ns, "
                "pushfq + the sahf restore %.2f ns, 16 pushes + pops %.2f ns\n",
                lock_pair, flags_pair, flags_sahf, pushes_pops);
    return 0;
}
