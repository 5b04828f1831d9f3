// Cost of a hook: calls through hooked functions against the same function unhooked, a minimal
// hand-written detour and the floor of a callback hook (a hand-built stub that builds the same
// context and vector block and calls the same callback, with no bookkeeping), side by side in
// one run, in ns per call; then the same on one thread and on 8 threads at once; then the
// cost of the catching caller and the parts of the stub's work timed alone.
// Run under Wine: cmake/wine-run.sh build-*/bin/bench_hook_call.exe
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
#include "runtime/hooks/registry/hook_install.hpp"
#include "runtime/hooks/registry/hook_registry.hpp"
#include "runtime/hooks/registry/hook_removal.hpp"
#include "runtime/hooks/stubs/hook_layout.hpp"

// The floor: what any stub that gives a callback the same context must do. The context as
// the dispatch code builds it (registers, flags, the location as rip) and the vector block
// (xmm0-xmm15; mxcsr marked unread, as the dispatch code leaves it until a callback asks), the
// callback called straight, everything restored the way the dispatch code restores it; no count of threads, no callback table, no catching caller, no look at
// rip. Copied next to the hooked function with its three words at the end.
asm(R"(
    .intel_syntax noprefix
    .text
    .p2align 4
    .globl floor_stub_begin
    .globl floor_stub_end
floor_stub_begin:
    push qword ptr [rip+floor_location]
    pushfq
    push r15
    push r14
    push r13
    push r12
    push r11
    push r10
    push r9
    push r8
    push rdi
    push rsi
    push rbp
    push rsp
    add qword ptr [rsp], 104
    push rbx
    push rdx
    push rcx
    push rax
    mov rbx, rsp
    cld
    and rsp, -16
    sub rsp, 320
    movaps [rsp+32], xmm0
    movaps [rsp+48], xmm1
    movaps [rsp+64], xmm2
    movaps [rsp+80], xmm3
    movaps [rsp+96], xmm4
    movaps [rsp+112], xmm5
    movaps [rsp+128], xmm6
    movaps [rsp+144], xmm7
    movaps [rsp+160], xmm8
    movaps [rsp+176], xmm9
    movaps [rsp+192], xmm10
    movaps [rsp+208], xmm11
    movaps [rsp+224], xmm12
    movaps [rsp+240], xmm13
    movaps [rsp+256], xmm14
    movaps [rsp+272], xmm15
    mov dword ptr [rsp+288], -1
    mov rcx, rbx
    xor edx, edx
    call [rip+floor_callback]
    mov eax, [rsp+288]
    cmp eax, -1
    je 1f
    cmp eax, [rsp+292]
    je 1f
    and dword ptr [rsp+288], 0xffff
    ldmxcsr [rsp+288]
1:
    movaps xmm0, [rsp+32]
    movaps xmm1, [rsp+48]
    movaps xmm2, [rsp+64]
    movaps xmm3, [rsp+80]
    movaps xmm4, [rsp+96]
    movaps xmm5, [rsp+112]
    movaps xmm6, [rsp+128]
    movaps xmm7, [rsp+144]
    movaps xmm8, [rsp+160]
    movaps xmm9, [rsp+176]
    movaps xmm10, [rsp+192]
    movaps xmm11, [rsp+208]
    movaps xmm12, [rsp+224]
    movaps xmm13, [rsp+240]
    movaps xmm14, [rsp+256]
    movaps xmm15, [rsp+272]
    mov rsp, rbx
    pushfq
    pop rax
    xor eax, [rbx+128]
    test eax, 0xfffff72a
    jnz 3f
    mov eax, [rbx+128]
    xchg al, ah
    shl al, 4
    add al, 0x80
    sahf
2:
    pop rax
    pop rcx
    pop rdx
    pop rbx
    pop rbp
    pop rbp
    pop rsi
    pop rdi
    pop r8
    pop r9
    pop r10
    pop r11
    pop r12
    pop r13
    pop r14
    pop r15
    lea rsp, [rsp+16]
    jmp [rip+floor_continue]
3:
    push qword ptr [rbx+128]
    popfq
    jmp 2b
    .p2align 3
floor_location: .quad 0
floor_callback: .quad 0
floor_continue: .quad 0
floor_stub_end:
    .att_syntax prefix
)");
extern "C" const std::uint8_t floor_stub_begin[];
extern "C" const std::uint8_t floor_stub_end[];

namespace {

using tw::hooks::hook_stub;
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

// The floor stub at thunk, its exit at thunk + 0x300: the displaced instruction and a jump back.
void place_floor_stub(std::uint8_t* function, std::uint8_t* thunk) {
    const auto size = static_cast<std::size_t>(floor_stub_end - floor_stub_begin);
    std::memcpy(thunk, floor_stub_begin, size);
    std::uint8_t* exit = thunk + 0x300;
    std::vector<std::uint8_t> back{0x48, 0x89, 0x5C, 0x24, 0x08, 0xE9}; // mov [rsp+8],rbx; jmp function+5
    append_u32(back, rel32(exit + back.size() + 4, function + 5));
    put(exit, back);
    const std::uint64_t words[3] = {reinterpret_cast<std::uintptr_t>(function),
                                    reinterpret_cast<std::uintptr_t>(&empty_callback),
                                    reinterpret_cast<std::uintptr_t>(exit)};
    std::memcpy(thunk + size - sizeof words, words, sizeof words);
    std::vector<std::uint8_t> patch{0xE9};
    append_u32(patch, rel32(function + 5, thunk));
    put(function, patch);
}

// ns per call on each of the first thread_count of its threads calling target at once. Every
// thread times chunks of its calls while all run, and takes the median chunk: a chunk in which
// the thread was preempted (other work on a busy machine) falls out, the threads' effect on
// each other stays in every chunk. The mean over the threads, median of 3 runs. The threads
// live through every measurement, as a game's threads do (a thread's stub cell is given back
// when it ends only through a module's DllMain, which this program has not).
class calling_threads {
public:
    static constexpr int most = 8;
    calling_threads() {
        for (int t = 0; t < most; ++t) threads_.emplace_back([this, t] { serve(t); });
    }
    ~calling_threads() {
        stop_ = true;
        generation_.fetch_add(1);
        for (std::thread& thread : threads_) thread.join();
    }
    double time(function2 target, int thread_count) {
        std::vector<double> samples;
        for (int run = 0; run < 3; ++run) {
            target_ = target;
            count_ = thread_count;
            done_ = 0;
            generation_.fetch_add(1);
            while (done_.load() < most) std::this_thread::yield();
            double sum = 0;
            for (int t = 0; t < thread_count; ++t) sum += per_thread_[t];
            samples.push_back(sum / thread_count);
        }
        std::sort(samples.begin(), samples.end());
        return samples[samples.size() / 2];
    }

private:
    static constexpr int chunks = 41;
    static constexpr int calls_per_chunk = 10'000;

    void serve(int t) {
        std::vector<double> chunk_ns(chunks);
        for (int seen = 0;;) {
            while (generation_.load() == seen) std::this_thread::yield();
            seen = generation_.load();
            if (stop_) return;
            if (t < count_) {
                function2 volatile function = target_;
                std::uint64_t sum = 0;
                for (double& sample : chunk_ns) {
                    const double start = bench_clock::now_ns();
                    for (int i = 0; i < calls_per_chunk; ++i) sum += function(static_cast<std::uint64_t>(i), 1);
                    sample = (bench_clock::now_ns() - start) / calls_per_chunk;
                }
                if (sum == 42) std::puts("");
                std::sort(chunk_ns.begin(), chunk_ns.end());
                per_thread_[t] = chunk_ns[chunks / 2];
            }
            done_.fetch_add(1);
        }
    }

    std::vector<std::thread> threads_;
    std::atomic<int> generation_{0}, done_{0};
    std::atomic<bool> stop_{false};
    function2 target_ = nullptr;
    int count_ = 0;
    double per_thread_[most] = {};
};

// The four-callback hook's stub, turned into a one-callback hook whose passes all count in
// the shared word: its other three slots emptied and every cell's owner an id no thread has
// (thread ids are multiples of 4). Undone with take = false.
std::uint32_t shared_one_callback(hook_stub* stub, bool take, std::uint32_t count = 0) {
    if (take) {
        count = stub->callbacks.count;
        std::atomic_ref<std::uint32_t>(stub->callbacks.count).store(1);
    } else {
        std::atomic_ref<std::uint32_t>(stub->callbacks.count).store(count);
    }
    for (std::uint32_t& owner : stub->cell_owners) std::atomic_ref<std::uint32_t>(owner).store(take ? 0xFFFFFFFFu : 0u);
    return count;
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
    enum { plain, detour, floor, none, one, four, carry, df_plain, df_one, copies };
    std::uint8_t* at[copies];
    for (int i = 0; i < copies; ++i) {
        at[i] = page + 0x40 + 0x40 * i;
        put(at[i], i == df_plain || i == df_one ? with_df : code);
    }
    place_minimal_detour(at[detour], page + 0x800, page + 0x7F8);
    place_floor_stub(at[floor], page + 0x1000);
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
        {"floor: same context, no books", as_function(at[floor]), 0, {}},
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
    rows[8].baseline_best = rows[7].best();

    std::printf("ns per call, %d rounds of %d calls: best, median, added to the unhooked best\n", rounds,
                calls_per_run);
    for (const figures& row : rows)
        std::printf("  %-32s %6.2f %6.2f   %+6.2f\n", row.name, row.best(), row.median(),
                    row.best() - row.baseline_best);
    const double per_further = (rows[5].best() - rows[4].best()) / 3;
    std::printf("  per further callback: %+.2f ns\n", per_further);
    const double floor_added = rows[2].best() - rows[0].best();
    const double one_added = rows[4].best() - rows[0].best();
    std::printf("  one empty callback against the floor, added cost: %.2f / %.2f ns = %.2fx (goal <= 2x)\n",
                one_added, floor_added, one_added / floor_added);

    // The same calls on 1 and 8 threads at once: the counts of threads in callbacks must not
    // make the threads wait for each other.
    std::printf("threads at once, ns per call on each (mean over the threads, median of 5 rounds); added to unhooked:\n");
    // For comparison, the same hook with every thread cell of its stub taken by an id no thread
    // has: each pass then counts in the stub's one shared word with lock inc / lock dec.
    hook_stub* shared_stub = nullptr;
    {
        tw::checked_lock lock(tw::hooks::hook_lock);
        shared_stub = tw::hooks::find_record(at[four])->stub;
    }
    // Rounds over every case and both thread counts, so that a busy machine's drift falls on
    // all of them alike; the median of the rounds.
    constexpr int thread_rounds = 5;
    const int thread_counts[2] = {1, 8};
    const function2 thread_cases[4] = {as_function(at[plain]), as_function(at[floor]), as_function(at[one]),
                                       as_function(at[four])};
    std::vector<double> thread_samples[2][4];
    calling_threads threads;
    for (int round = 0; round < thread_rounds; ++round)
        for (int k = 0; k < 2; ++k)
            for (int c = 0; c < 4; ++c) {
                const std::uint32_t owners = c == 3 ? shared_one_callback(shared_stub, true) : 0;
                thread_samples[k][c].push_back(threads.time(thread_cases[c], thread_counts[k]));
                if (c == 3) shared_one_callback(shared_stub, false, owners);
            }
    double added[2][3] = {};
    for (int k = 0; k < 2; ++k) {
        double ns[4];
        for (int c = 0; c < 4; ++c) {
            std::vector<double>& samples = thread_samples[k][c];
            std::sort(samples.begin(), samples.end());
            ns[c] = samples[samples.size() / 2];
        }
        for (int c = 0; c < 3; ++c) added[k][c] = ns[c + 1] - ns[0];
        std::printf("  %d thread%s: unhooked %6.2f, floor %6.2f (%+6.2f), one empty callback %6.2f (%+6.2f) = %.2fx "
                    "the floor; on the shared count %6.2f (%+6.2f)\n",
                    thread_counts[k], thread_counts[k] == 1 ? " " : "s", ns[0], ns[1], added[k][0], ns[2],
                    added[k][1], added[k][1] / added[k][0], ns[3], added[k][2]);
    }
    std::printf("  8 threads against 1, added cost: one empty callback %.2fx (goal <= 1.5x), floor %.2fx, "
                "on the shared count %.2fx\n",
                added[1][1] / added[0][1], added[1][0] / added[0][0], added[1][2] / added[0][2]);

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
    const double plain_pair = median_ns_per_call([&](int n) {
        for (int i = 0; i < n; ++i) asm volatile("incl %0\n\tdecl %0" : "+m"(counter)::"memory", "cc");
    });
    std::uint32_t mxcsr_word = 0;
    const double mxcsr_read = median_ns_per_call([&](int n) {
        for (int i = 0; i < n; ++i) asm volatile("stmxcsr %0" : "=m"(mxcsr_word)::"memory");
    });
    const double mxcsr_load = median_ns_per_call([&](int n) {
        for (int i = 0; i < n; ++i) asm volatile("stmxcsr %0\n\tldmxcsr %0" : "+m"(mxcsr_word)::"memory");
    });
    std::printf("parts alone: lock inc + lock dec %.2f ns, plain inc + dec %.2f ns, pushfq + popfq %.2f ns, "
                "pushfq + the sahf restore %.2f ns, 16 pushes + pops %.2f ns, stmxcsr %.2f ns, "
                "stmxcsr + ldmxcsr %.2f ns\n",
                lock_pair, plain_pair, flags_pair, flags_sahf, pushes_pops, mxcsr_read, mxcsr_load);
    return 0;
}
