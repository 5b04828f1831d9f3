// The vector registers in hooks, on real hooks in the test process:
//   - a callback reads every xmm register and mxcsr as the game had them at the location and
//     changes them, and the game goes on with the changed values (hand-written code that
//     reports the register it is given after the hooked instruction);
//   - at a compiled function's first instruction xmm0-xmm3 are its floating-point arguments: a
//     callback that changes them changes what the function computes, a later callback sees an
//     earlier one's change;
//   - function hooks of compiled functions with float and double arguments, typed and
//     untyped, alone and behind a callback that wrecks xmm0-xmm5: the replacement sees the
//     arguments, its original computes with what it is given;
//   - vector_registers answers null for everything that is not a running callback's context.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "tests/hooks/code_page.hpp"
#include "tw/hooks.hpp"

namespace {

using tw::mod::hook_context;
using tw::mod::hook_vector_registers;
using tw::mod::vector_registers;

std::uint32_t read_mxcsr() {
    std::uint32_t value = 0;
    asm volatile("stmxcsr %0" : "=m"(value));
    return value;
}

hooks_test::code_page& page() {
    static hooks_test::code_page shared(PAGE_EXECUTE_READWRITE, 0x4000);
    return shared;
}

// ---- Every xmm register and mxcsr ------------------------------------------------------

// std::uint64_t f(std::uint64_t value, std::uint64_t, std::uint32_t* mxcsr_seen): puts value
// into xmm<n>, runs the hooked instruction (mov eax, 0), returns xmm<n>'s low half and stores
// mxcsr as the code after the hook finds it; xmm<n> and mxcsr are the caller's again at the end.
struct register_function {
    std::uint8_t* function;
    std::uint8_t* hooked;
};

register_function write_register_function(int n) {
    const auto r = static_cast<std::uint8_t>((n & 7) << 3);
    const bool high = n >= 8;
    const std::uint8_t rex_w = high ? 0x4C : 0x48;
    std::vector<std::uint8_t> code{0x48, 0x83, 0xEC, 0x28}; // sub rsp, 40
    const auto movdqu = [&](std::uint8_t op) {            // movdqu [rsp], xmm<n> / xmm<n>, [rsp]
        code.push_back(0xF3);
        if (high) code.push_back(0x44);
        code.insert(code.end(), {0x0F, op, static_cast<std::uint8_t>(0x04 | r), 0x24});
    };
    movdqu(0x7F);
    hooks_test::append(code, {0x0F, 0xAE, 0x5C, 0x24, 0x10});                    // stmxcsr [rsp+16]
    hooks_test::append(code, {0x66, rex_w, 0x0F, 0x6E, static_cast<std::uint8_t>(0xC1 | r)}); // movq xmm<n>, rcx
    const std::size_t hooked = code.size();
    hooks_test::append(code, {0xB8, 0x00, 0x00, 0x00, 0x00});                    // mov eax, 0
    hooks_test::append(code, {0x66, rex_w, 0x0F, 0x7E, static_cast<std::uint8_t>(0xC0 | r)}); // movq rax, xmm<n>
    hooks_test::append(code, {0x0F, 0xAE, 0x5C, 0x24, 0x18});                    // stmxcsr [rsp+24]
    hooks_test::append(code, {0x8B, 0x54, 0x24, 0x18, 0x41, 0x89, 0x10});        // mov edx,[rsp+24]; mov [r8],edx
    hooks_test::append(code, {0x0F, 0xAE, 0x54, 0x24, 0x10});                    // ldmxcsr [rsp+16]
    movdqu(0x6F);
    hooks_test::append(code, {0x48, 0x83, 0xC4, 0x28, 0xC3});                    // add rsp, 40; ret
    std::uint8_t* function = page().put(0x100 * static_cast<std::size_t>(n + 1), code);
    return {function, function + hooked};
}

constexpr std::uint32_t round_toward_zero = 0x6000;

struct register_seen {
    int n = -1;
    bool had_block = false;
    std::uint64_t low = 0, high = 0;
    std::uint32_t mxcsr = 0;
};
register_seen seen_register;

// Reads xmm<n> and mxcsr, then gives the game ~value and rounding toward zero.
void change_register(hook_context* context, std::uintptr_t n) {
    hook_vector_registers* vectors = vector_registers(context);
    seen_register.n = static_cast<int>(n);
    seen_register.had_block = vectors != nullptr;
    if (vectors == nullptr) return;
    seen_register.low = vectors->xmm[n].u64[0];
    seen_register.high = vectors->xmm[n].u64[1];
    seen_register.mxcsr = vectors->mxcsr;
    vectors->xmm[n].u64[0] = ~vectors->xmm[n].u64[0];
    vectors->xmm[n].u64[1] = 0x0123456789ABCDEFull;
    vectors->mxcsr |= round_toward_zero;
}

class VectorRegister : public ::testing::TestWithParam<int> {};

TEST_P(VectorRegister, TheCallbackReadsItAndTheGameGoesOnWithTheChange) {
    const int n = GetParam();
    const register_function code = write_register_function(n);
    using function3 = std::uint64_t (*)(std::uint64_t, std::uint64_t, std::uint32_t*);
    const auto function = reinterpret_cast<function3>(code.function);
    const std::uint32_t own_mxcsr = read_mxcsr();
    std::uint32_t mxcsr_after = 0;
    const std::uint64_t value = 0x1111222233334444ull * static_cast<std::uint64_t>(n + 1);
    ASSERT_EQ(function(value, 0, &mxcsr_after), value) << "unhooked";
    ASSERT_EQ(mxcsr_after, own_mxcsr);

    std::string text;
    ASSERT_EQ(tw::mod::add_hook_callback(code.hooked, change_register, static_cast<std::uintptr_t>(n), text), 0)
        << text;
    seen_register = {};
    const std::uint64_t result = function(value, 0, &mxcsr_after);
    EXPECT_EQ(tw::mod::remove_hook(code.hooked, text), 0) << text;

    EXPECT_EQ(seen_register.n, n);
    EXPECT_TRUE(seen_register.had_block);
    EXPECT_EQ(seen_register.low, value);
    EXPECT_EQ(seen_register.high, 0u) << "movq clears the upper half";
    EXPECT_EQ(seen_register.mxcsr, own_mxcsr);
    EXPECT_EQ(result, ~value);
    EXPECT_EQ(mxcsr_after, own_mxcsr | round_toward_zero);
    EXPECT_EQ(read_mxcsr(), own_mxcsr) << "the function gave the caller its mxcsr back";
    EXPECT_EQ(function(value, 0, &mxcsr_after), value) << "after removal";
}

// An mxcsr with reserved bits set would fault in the stub's ldmxcsr: the game gets the valid
// lower 16 bits.
void reserved_mxcsr_bits(hook_context* context, std::uintptr_t) {
    if (hook_vector_registers* vectors = vector_registers(context))
        vectors->mxcsr = 0xABCD0000u | vectors->mxcsr | round_toward_zero;
}

TEST(VectorMxcsr, ReservedBitsSetByACallbackDoNotReachTheGame) {
    const register_function code = write_register_function(2);
    using function3 = std::uint64_t (*)(std::uint64_t, std::uint64_t, std::uint32_t*);
    const std::uint32_t own_mxcsr = read_mxcsr();
    std::string text;
    ASSERT_EQ(tw::mod::add_hook_callback(code.hooked, reserved_mxcsr_bits, 0, text), 0) << text;
    std::uint32_t mxcsr_after = 0;
    EXPECT_EQ(reinterpret_cast<function3>(code.function)(77, 0, &mxcsr_after), 77u);
    EXPECT_EQ(tw::mod::remove_hook(code.hooked, text), 0) << text;
    EXPECT_EQ(mxcsr_after, own_mxcsr | round_toward_zero);
    EXPECT_EQ(read_mxcsr(), own_mxcsr);
}

INSTANTIATE_TEST_SUITE_P(Xmm, VectorRegister, ::testing::Range(0, 16),
                         [](const auto& info) { return "xmm" + std::to_string(info.param); });

// ---- Floating-point arguments of compiled functions ------------------------------------

[[gnu::noipa]] double weigh(double a, float b, int c) { return a * 3.0 + static_cast<double>(b) * 0.5 - c; }
[[gnu::noipa]] float mix4(float a, float b, float c, float d) { return a - b * 2.0f + c * 4.0f - d * 8.0f; }
[[gnu::noipa]] double mixed(int i, double x, std::int64_t j, double y) { return x * i - y * static_cast<double>(j); }
[[gnu::noipa]] double six(double a, double b, double c, double d, double e, double f) {
    return a + 2 * b + 3 * c + 4 * d + 5 * e + 6 * f;
}

// At weigh's first instruction: the first callback reads the arguments and gives the
// function a = 10, b = 0.25 and c = 2, and the game rounding toward zero; the second sees the
// first's values and makes a 11.
struct argument_seen {
    double a = 0;
    float b = 0;
    std::uint64_t c = 0;
    double a_second = 0;
    std::uint32_t mxcsr_second = 0;
    int runs = 0;
};
argument_seen seen_arguments;

void change_arguments(hook_context* context, std::uintptr_t) {
    hook_vector_registers* vectors = vector_registers(context);
    ++seen_arguments.runs;
    if (vectors == nullptr) return;
    seen_arguments.a = vectors->xmm[0].f64[0];
    seen_arguments.b = vectors->xmm[1].f32[0];
    seen_arguments.c = context->r8;
    vectors->xmm[0].f64[0] = 10.0;
    vectors->xmm[1].f32[0] = 0.25f;
    vectors->mxcsr |= round_toward_zero;
    context->r8 = 2;
    // The callback's own floating-point work leaves no trace in the game's registers.
    volatile double scratch = seen_arguments.a;
    seen_arguments.a_second = scratch * 7.0 + 1.0;
}

void add_one_to_a(hook_context* context, std::uintptr_t) {
    hook_vector_registers* vectors = vector_registers(context);
    ++seen_arguments.runs;
    if (vectors == nullptr) return;
    seen_arguments.a_second = vectors->xmm[0].f64[0];
    seen_arguments.mxcsr_second = vectors->mxcsr;
    vectors->xmm[0].f64[0] += 1.0;
}

TEST(VectorArguments, CallbacksAtTheFirstInstructionChangeWhatTheFunctionComputes) {
    auto* const function = reinterpret_cast<void*>(&weigh);
    double (*volatile call)(double, float, int) = &weigh;
    const double expected = weigh(11.0, 0.25f, 2);
    std::string text;
    ASSERT_EQ(tw::mod::add_hook_callback(function, change_arguments, 0, text), 0) << text;
    ASSERT_EQ(tw::mod::add_hook_callback(function, add_one_to_a, 0, text), 0) << text;
    seen_arguments = {};
    const std::uint32_t own_mxcsr = read_mxcsr();
    const double result = call(1.5, 2.25f, 7); // exact in every rounding mode
    const std::uint32_t mxcsr_after = read_mxcsr();
    asm volatile("ldmxcsr %0" ::"m"(own_mxcsr));
    EXPECT_EQ(tw::mod::remove_hook(function, text), 0) << text;
    EXPECT_EQ(seen_arguments.mxcsr_second, own_mxcsr | round_toward_zero) << "the second callback sees the first one's mxcsr";
    EXPECT_EQ(mxcsr_after, own_mxcsr | round_toward_zero) << "the game goes on with the changed mxcsr";
    EXPECT_EQ(seen_arguments.runs, 2);
    EXPECT_EQ(seen_arguments.a, 1.5);
    EXPECT_EQ(seen_arguments.b, 2.25f);
    EXPECT_EQ(seen_arguments.c, 7u);
    EXPECT_EQ(seen_arguments.a_second, 10.0) << "the second callback sees the first one's change";
    EXPECT_EQ(result, expected);
    EXPECT_EQ(call(1.5, 2.25f, 7), weigh(1.5, 2.25f, 7));
}

// Wrecks the volatile vector registers, as any compiled callback may.
std::atomic<int> wrecker_runs{0};
void wreck_xmm0_to_5(hook_context*, std::uintptr_t) {
    ++wrecker_runs;
    asm volatile("pcmpeqd %%xmm0, %%xmm0\n\tpcmpeqd %%xmm1, %%xmm1\n\tpcmpeqd %%xmm2, %%xmm2\n\t"
                 "pcmpeqd %%xmm3, %%xmm3\n\tpcmpeqd %%xmm4, %%xmm4\n\tpcmpeqd %%xmm5, %%xmm5" ::
                     : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5");
}

// The replacement of a function of type R(A...): notes the arguments, calls the original with
// each argument plus one and adds 1000.
template <class R, class... A>
struct replacing {
    static inline R (*original)(A...) = nullptr;
    static inline std::tuple<A...> seen{};
    static inline int runs = 0;
    static R replacement(A... args) {
        seen = std::tuple<A...>(args...);
        ++runs;
        return static_cast<R>(original(static_cast<A>(args + 1)...) + 1000);
    }
};

struct argument_case {
    const char* name;
    std::function<void(bool typed, bool with_callback)> run;
};

template <class R, class... A>
argument_case case_of(const char* name, R (*function)(A...), A... args) {
    return {name, [=](bool typed, bool with_callback) {
                using hook = replacing<R, A...>;
                R (*volatile call)(A...) = function;
                const R expected = static_cast<R>(function(static_cast<A>(args + 1)...) + 1000);
                auto* const target = reinterpret_cast<void*>(function);
                std::string text;
                hook::original = nullptr;
                hook::runs = 0;
                wrecker_runs = 0;
                if (with_callback) {
                    ASSERT_EQ(tw::mod::add_hook_callback(target, wreck_xmm0_to_5, 0, text), 0) << text;
                }
                const std::int32_t placed =
                    typed ? tw::mod::add_function_hook(target, &hook::replacement, &hook::original, text)
                          : tw::mod::add_function_hook(target, reinterpret_cast<void*>(&hook::replacement),
                                                       reinterpret_cast<void**>(&hook::original), text);
                ASSERT_EQ(placed, 0) << text;
                const R result = call(args...);
                const std::tuple<A...> seen = hook::seen;
                const std::int32_t removed =
                    typed ? tw::mod::remove_function_hook(target, &hook::replacement, text)
                          : tw::mod::remove_function_hook(target, reinterpret_cast<void*>(&hook::replacement), text);
                EXPECT_EQ(removed, 0) << text;
                if (with_callback) {
                    EXPECT_EQ(tw::mod::remove_hook(target, text), 0) << text;
                    EXPECT_EQ(wrecker_runs.load(), 1);
                }
                EXPECT_EQ(hook::runs, 1);
                EXPECT_TRUE(seen == std::make_tuple(args...)) << "the replacement's arguments";
                EXPECT_EQ(result, expected);
                EXPECT_EQ(call(args...), function(args...)) << "after removal";
            }};
}

std::vector<argument_case> argument_cases() {
    return {
        case_of<double, double, float, int>("double_of_double_float_int", &weigh, 1.5, 2.25f, 7),
        case_of<float, float, float, float, float>("float_of_four_floats", &mix4, 0.5f, -1.25f, 3.0f, 0.125f),
        case_of<double, int, double, std::int64_t, double>("double_of_int_double_int64_double", &mixed, 3, 2.5,
                                                          std::int64_t{-4}, 0.75),
        case_of<double, double, double, double, double, double, double>("double_of_six_doubles", &six, 1.0, 2.0,
                                                                         3.0, 4.0, 5.0, 6.5),
    };
}

struct argument_row {
    std::size_t index;
    bool typed;
    bool with_callback;
};

class VectorFunctionHook : public ::testing::TestWithParam<argument_row> {};

TEST_P(VectorFunctionHook, TheReplacementAndItsOriginalGetTheFloatingPointArguments) {
    const argument_row row = GetParam();
    argument_cases()[row.index].run(row.typed, row.with_callback);
}

std::vector<argument_row> argument_rows() {
    std::vector<argument_row> rows;
    for (std::size_t i = 0; i < argument_cases().size(); ++i)
        for (bool typed : {true, false})
            for (bool with_callback : {false, true}) rows.push_back({i, typed, with_callback});
    return rows;
}

INSTANTIATE_TEST_SUITE_P(Signatures, VectorFunctionHook, ::testing::ValuesIn(argument_rows()), [](const auto& info) {
    const argument_row& row = info.param;
    return std::string(argument_cases()[row.index].name) + (row.typed ? "_typed" : "_untyped") +
           (row.with_callback ? "_behind_a_callback" : "");
});

// ---- What is not a running callback's context ------------------------------------------

struct refusal_seen {
    bool own = false;
    bool copy = false;
    bool other_thread = false;
};
refusal_seen seen_refusals;

void try_others(hook_context* context, std::uintptr_t) {
    seen_refusals.own = vector_registers(context) != nullptr;
    hook_context copy = *context;
    seen_refusals.copy = vector_registers(&copy) != nullptr;
    std::thread other([&] { seen_refusals.other_thread = vector_registers(context) != nullptr; });
    other.join();
}

TEST(VectorRegistersOf, AnythingButARunningCallbacksOwnContextIsNull) {
    EXPECT_EQ(vector_registers(nullptr), nullptr);
    hook_context on_stack{};
    on_stack.rsp = reinterpret_cast<std::uintptr_t>(&on_stack) + sizeof on_stack;
    EXPECT_EQ(vector_registers(&on_stack), nullptr);
    auto on_heap = std::make_unique<hook_context>();
    EXPECT_EQ(vector_registers(on_heap.get()), nullptr);
    static hook_context in_data{};
    EXPECT_EQ(vector_registers(&in_data), nullptr);
    EXPECT_EQ(vector_registers(reinterpret_cast<hook_context*>(page().at(0))), nullptr);

    const register_function code = write_register_function(3);
    std::string text;
    ASSERT_EQ(tw::mod::add_hook_callback(code.hooked, try_others, 0, text), 0) << text;
    std::uint32_t mxcsr = 0;
    seen_refusals = {};
    reinterpret_cast<std::uint64_t (*)(std::uint64_t, std::uint64_t, std::uint32_t*)>(code.function)(5, 0, &mxcsr);
    EXPECT_EQ(tw::mod::remove_hook(code.hooked, text), 0) << text;
    EXPECT_TRUE(seen_refusals.own);
    EXPECT_FALSE(seen_refusals.copy);
    EXPECT_FALSE(seen_refusals.other_thread);
}

} // namespace
