// Code shapes that the widely used hooking libraries hook, hooked here on executable pages of
// the test process: tiny functions whose patch covers the compiler's padding after their ret
// (MinGW GCC -O2 output among them), short jumps and conditional jumps into the first bytes, a
// jmp rel8 first with the function going on after it, a loop back to the target. Each row runs
// with the unwind table the compiler would have written and without one: the function's end
// and the next function's start come from the table, the 16-byte boundary stands in where it
// is missing. Every hooked row runs the function with a callback and with a function hook,
// checks the results and the callbacks' count, removes the hook and finds the bytes as they
// were; a refused row leaves every byte and the next function as they were.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "runtime/hooks/functions/function_table.hpp"
#include "runtime/hooks/functions/known_function_start.hpp"
#include "tw/game.hpp"
#include "runtime/hooks/registry/hook_install.hpp"
#include "runtime/hooks/registry/hook_registry.hpp"
#include "runtime/hooks/registry/hook_removal.hpp"
#include "tests/hooks/code_page.hpp"

namespace {

using namespace tw::hooks;
using hooks_test::append;
using hooks_test::code_page;
using hooks_test::rel32;
using function2 = std::uint64_t (*)(std::uint64_t, std::uint64_t);
using code_bytes = std::vector<std::uint8_t>;

code_bytes hex(const char* text) {
    code_bytes out;
    for (const char* p = text; p[0] != '\0';) {
        if (*p == ' ') { ++p; continue; }
        out.push_back(static_cast<std::uint8_t>(std::stoul(std::string(p, 2), nullptr, 16)));
        p += 2;
    }
    return out;
}

code_page& page() {
    static code_page shared;
    return shared;
}

constexpr std::size_t row_size = 0x100; // each row's code at its own 16-byte aligned place
constexpr std::size_t unwind_info_at = 0x3F00;
constexpr std::size_t handler_info_at = 0x3F20;
constexpr std::size_t data_at = 0x3F40;
constexpr std::uint64_t data_value = 0x0123456789ABCDEF;

// The unwind table a compiler writes for the functions of a row, each without a prologue to
// unwind, registered for the object's life; with handler, the first one names an exception
// handler (as a function with landing pads does).
class row_table {
public:
    row_table(std::size_t base, const std::vector<std::pair<std::uint32_t, std::uint32_t>>& functions, bool handler) {
        page().put(unwind_info_at, {0x01, 0x00, 0x00, 0x00});
        // UNW_FLAG_EHANDLER | UNW_FLAG_UHANDLER, no codes, then the handler's address.
        page().put(handler_info_at, {0x19, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
        for (const auto& [begin, end] : functions)
            entries_.push_back({static_cast<DWORD>(base + begin), static_cast<DWORD>(base + end),
                                static_cast<DWORD>(handler && entries_.empty() ? handler_info_at : unwind_info_at)});
        added_ = RtlAddFunctionTable(entries_.data(), static_cast<DWORD>(entries_.size()),
                                     reinterpret_cast<DWORD64>(page().at(0)));
    }
    row_table(const row_table&) = delete;
    row_table& operator=(const row_table&) = delete;
    ~row_table() {
        if (added_) {
            EXPECT_TRUE(RtlDeleteFunctionTable(entries_.data()));
        }
    }
    bool added() const { return added_; }

private:
    std::vector<RUNTIME_FUNCTION> entries_;
    bool added_ = false;
};

// MinGW GCC 12 -O2 of
//   int zero(void) { return 0; }                       0x00  xor eax,eax; ret
//   int add(int a, int b) { return a + b; }            0x10  lea eax,[rcx+rdx]; ret
//   int thunk(int a) { return other(a); }              0x20  jmp other
//   long long neg(long long a) { return -a; }          0x30  mov rax,rcx; neg rax; ret
//   int loop(int n) { int s = 0; for (int i = 0; i < n; ++i) s += i * i; return s; }
// as objdump shows its .text, padding included, and its .pdata; other() at 0x70 is
// lea eax,[rcx+1]; ret.
code_bytes gcc_text(std::uint8_t*) {
    code_bytes code = hex(
        "31 c0 c3 66 66 2e 0f 1f 84 00 00 00 00 00 66 90"
        "8d 04 11 c3 66 66 2e 0f 1f 84 00 00 00 00 00 90"
        "e9 4b 00 00 00 66 66 2e 0f 1f 84 00 00 00 00 00"
        "48 89 c8 48 f7 d8 c3 66 0f 1f 84 00 00 00 00 00"
        "85 c9 7e 24 31 c0 31 d2 0f 1f 84 00 00 00 00 00"
        "41 89 c0 44 0f af c0 83 c0 01 44 01 c2 39 c1 75"
        "ef 89 d0 c3 0f 1f 40 00 31 d2 89 d0 c3 90 90 90"
        "8d 41 01 c3");
    return code;
}
const std::vector<std::pair<std::uint32_t, std::uint32_t>> gcc_pdata = {
    {0x00, 0x03}, {0x10, 0x14}, {0x20, 0x25}, {0x30, 0x37}, {0x40, 0x6D}, {0x70, 0x74}};

std::uint64_t zero(std::uint64_t, std::uint64_t) { return 0; }
std::uint64_t add32(std::uint64_t a, std::uint64_t b) { return static_cast<std::uint32_t>(a + b); }
std::uint64_t add64(std::uint64_t a, std::uint64_t b) { return a + b; }
std::uint64_t plus_one(std::uint64_t a, std::uint64_t) { return static_cast<std::uint32_t>(a + 1); }
std::uint64_t negate(std::uint64_t a, std::uint64_t) { return 0 - a; }
std::uint64_t squares(std::uint64_t n, std::uint64_t) {
    std::uint32_t s = 0;
    for (std::uint32_t i = 0; i < n; ++i) s += i * i;
    return s;
}
std::uint64_t b_when_a_is_zero(std::uint64_t a, std::uint64_t b) { return a == 0 ? b : 0; }
std::uint64_t one_or_plus_two(std::uint64_t a, std::uint64_t) { return a == 0 ? 1 : static_cast<std::uint32_t>(a + 2); }
std::uint64_t zero_or_plus_one(std::uint64_t a, std::uint64_t) { return a == 0 ? 0 : static_cast<std::uint32_t>(a + 1); }
std::uint64_t count_up(std::uint64_t a, std::uint64_t) { return a == 0 ? 1 : a; }
std::uint64_t data_word(std::uint64_t, std::uint64_t) { return data_value; }

int once(std::uint64_t, std::uint64_t) { return 1; }
int when_positive(std::uint64_t a, std::uint64_t) { return a > 0 ? 1 : 0; }
int each_round(std::uint64_t a, std::uint64_t) { return a == 0 ? 1 : static_cast<int>(a); }

std::uint64_t times(std::uint64_t a, std::uint64_t b) { return a * b; }

constexpr const char* hooked = nullptr;
constexpr char not_tried[] = "";
constexpr char ends_before[] = "the function ends before the patch would";
constexpr char reached[] = "code after a jmp or ret in the bytes to patch may be reached from elsewhere";

struct shape_case {
    const char* name;
    code_bytes (*code)(std::uint8_t* at);
    std::size_t entry;  // where the function is called
    std::size_t target; // where the hook goes
    std::vector<std::pair<std::uint32_t, std::uint32_t>> table;
    std::uint64_t (*reference)(std::uint64_t, std::uint64_t);
    int (*callbacks)(std::uint64_t, std::uint64_t); // callbacks a call runs
    const char* with_table;    // hooked, or the refusal's text
    const char* without_table; // hooked, the refusal's text, or not tried
    std::size_t watched = 0;   // bytes from the entry that a refusal leaves alone; 0: the row's code
    std::size_t next = 0;      // a function after it, lea eax,[rcx+1]; ret (0: none), that runs on
    bool handler = false;      // the table names an exception handler for the first function
};

const shape_case shapes[] = {
    // MinGW GCC -O2: the patch covers the padding after the last ret.
    {"GccZero", gcc_text, 0x00, 0x00, gcc_pdata, zero, once, hooked, hooked},
    {"GccAdd", gcc_text, 0x10, 0x10, gcc_pdata, add32, once, hooked, hooked},
    {"GccThunk", gcc_text, 0x20, 0x20, gcc_pdata, plus_one, once, hooked, hooked},
    {"GccNegAtItsRet", gcc_text, 0x30, 0x33, gcc_pdata, negate, once, hooked, hooked},
    // The jle rel8 among the displaced bytes, moved as jle rel32.
    {"GccLoop", gcc_text, 0x40, 0x40, gcc_pdata, squares, once, hooked, hooked},
    // A ret, a nop aligning the code a jle from before the target leads to, that code: the
    // table says the function goes on, without it the nop may be the padding before another
    // function, whose first bytes the patch must not cover.
    {"GccLoopAtItsLastRet", gcc_text, 0x40, 0x61, gcc_pdata, squares, when_positive, reached, ends_before},
    // jmp rel8 first: the code after it is the function's own where the table says it goes on,
    // and nothing reaches it where the function, followed from its start, has no jump table and
    // no exception handler (landing pads).
    {"JmpRel8FirstFunctionGoesOn", [](std::uint8_t*) { return hex("eb 04 31 c0 ff c0 8d 04 11 c3"); }, 0, 0,
     {{0, 10}}, add32, once, hooked, ends_before},
    {"JmpRel8FirstFunctionWithAHandler", [](std::uint8_t*) { return hex("eb 04 31 c0 ff c0 8d 04 11 c3"); }, 0, 0,
     {{0, 10}}, add32, once, reached, ends_before, 0, 0, true},
    // lea r10,[rip+3]; jmp r10: to the lea eax,[rcx+rdx]; ret after it.
    {"JmpRel8FirstFunctionJumpsThroughARegister",
     [](std::uint8_t*) { return hex("eb 04 31 c0 ff c0 4c 8d 15 03 00 00 00 41 ff e2 8d 04 11 c3"); }, 0, 0,
     {{0, 20}}, add32, once, reached, ends_before},
    {"JmpRel8IntoThePatch", [](std::uint8_t*) { return hex("eb 01 cc 48 8d 04 11 c3"); }, 0, 0, {{0, 8}}, add64,
     once, hooked, hooked},
    {"JmpRel8OntoARipRelativeLoad",
     [](std::uint8_t* at) {
         code_bytes code = hex("eb 00 48 8b 05");
         append(code, rel32(at, 9, page().at(data_at)));
         append(code, {0xC3});
         return code;
     },
     0, 0, {{0, 10}}, data_word, once, hooked, hooked},
    {"JeRel8OntoACallRel32",
     [](std::uint8_t* at) {
         // test ecx,ecx; je +0; call other; ret -- other at +0x40: lea eax,[rcx+1]; ret
         code_bytes code = hex("85 c9 74 00 e8");
         append(code, rel32(at, 9, at + 0x40));
         append(code, {0xC3});
         code.resize(0x40, 0xCC);
         append(code, {0x8D, 0x41, 0x01, 0xC3});
         return code;
     },
     0, 2, {{0, 10}, {0x40, 0x44}}, plus_one, once, hooked, hooked},
    {"JeRel8OverARetIntoThePatch", [](std::uint8_t*) { return hex("31 c0 85 c9 74 01 c3 48 8d 04 11 c3"); }, 0, 4,
     {{0, 12}}, b_when_a_is_zero, once, hooked, hooked},
    {"JeRel8OverADisplacedInstruction", [](std::uint8_t*) { return hex("85 c9 74 02 ff c1 ff c1 89 c8 c3"); }, 0, 2,
     {{0, 11}}, one_or_plus_two, once, hooked, hooked},
    {"JrcxzIntoThePatch", [](std::uint8_t*) { return hex("e3 02 ff c1 48 89 c8 c3"); }, 0, 0, {{0, 8}},
     zero_or_plus_one, once, hooked, hooked},
    // The jmp rel8 over a byte after a jump through a register before it: the table shows the
    // function's code from its start, whose jump may lead to the byte jumped over.
    {"JmpRel8OverAByteAfterAJumpThroughARegister",
     [](std::uint8_t*) { return hex("4c 8d 15 03 00 00 00 41 ff e2 eb 01 cc 48 8d 04 11 c3"); }, 0, 10, {{0, 18}},
     add64, once, reached, hooked},
    // jg back to the target: every round enters the hook again.
    {"LoopBackToTheTarget", [](std::uint8_t*) { return hex("31 c0 ff c0 ff c9 7f fa c3"); }, 0, 2, {{0, 9}},
     count_up, each_round, hooked, hooked},
    // The next function starts inside the patch: its first bytes are nops, which the 16-byte
    // boundary cannot tell from padding; the table can.
    {"NextFunctionOfNopsAtPlus4",
     [](std::uint8_t*) { return hex("8d 04 11 c3 66 90 66 90 66 90 66 90 66 90 66 90 8d 41 01 c3"); }, 0, 0,
     {{0, 4}, {4, 20}}, add32, once, ends_before, not_tried, 20, 4},
    {"Int3ThenTheNextFunctionInsideThePatch", [](std::uint8_t*) { return hex("31 c0 c3 cc 8d 41 01 c3"); }, 0, 0,
     {{0, 3}, {4, 8}}, zero, once, ends_before, ends_before, 8, 4},
    // Nops up to a next function that is not aligned: the table says where it starts.
    {"NopsThenTheNextFunctionBeforeTheBoundary", [](std::uint8_t*) { return hex("31 c0 c3 90 90 8d 41 01 c3"); }, 0,
     0, {{0, 3}, {5, 9}}, zero, once, hooked, ends_before, 9, 5},
    // A leaf function without an entry of its own (as some compilers write them): the next
    // function's entry says where the padding ends.
    {"LeafWithoutAnEntryBeforeATabledFunction", [](std::uint8_t*) { return hex("31 c0 c3 90 90 8d 41 01 c3"); }, 0,
     0, {{5, 9}}, zero, once, hooked, ends_before, 9, 5},
    {"LeafWithoutAnEntryInt3ThenATabledFunction", [](std::uint8_t*) { return hex("31 c0 c3 cc 8d 41 01 c3"); }, 0, 0,
     {{4, 8}}, zero, once, ends_before, ends_before, 8, 4},
};

std::size_t registry_size() {
    tw::checked_lock lock(hook_lock);
    return hook_registry.size();
}

void counting_callback(tw::mod::hook_context*, std::uintptr_t user_data) {
    reinterpret_cast<std::atomic<int>*>(user_data)->fetch_add(1);
}

struct shape_row {
    std::size_t index;
    bool table;
};

class HookShapes : public ::testing::TestWithParam<shape_row> {
protected:
    void SetUp() override { ASSERT_EQ(registry_size(), 0u); }
    void TearDown() override { EXPECT_EQ(registry_size(), 0u) << "a test left a hook in place"; }
};

const std::uint64_t arguments[][2] = {{0, 7}, {1, 2}, {5, 3}, {9, 0}};

TEST_P(HookShapes, RunsHookedAndRestores) {
    const shape_case& c = shapes[GetParam().index];
    const bool with_table = GetParam().table;
    const char* expected = with_table ? c.with_table : c.without_table;
    ASSERT_NE(expected, not_tried);
    std::vector<std::uint8_t> data;
    append(data, data_value);
    page().put(data_at, data);
    const std::size_t base = (GetParam().index * 2 + (with_table ? 1 : 0)) * row_size;
    const code_bytes code = c.code(page().at(base));
    ASSERT_LE(code.size(), row_size);
    std::uint8_t* start = page().put(base, code);
    std::uint8_t* target = start + c.target;
    const auto function = reinterpret_cast<function2>(start + c.entry);
    std::unique_ptr<row_table> table;
    if (with_table) {
        table = std::make_unique<row_table>(base, c.table, c.handler);
        ASSERT_TRUE(table->added());
        bool covered = false;
        for (const auto& [begin, end] : c.table) covered |= begin <= c.target && c.target < end;
        ASSERT_EQ(function_start(target) != 0, covered);
    } else {
        ASSERT_EQ(function_start(target), 0u);
    }
    const auto run_all = [&](std::uint64_t (*reference)(std::uint64_t, std::uint64_t)) {
        for (const auto& [a, b] : arguments) EXPECT_EQ(function(a, b), reference(a, b)) << a << ", " << b;
    };
    run_all(c.reference);

    std::atomic<int> calls{0};
    std::string text;
    const std::int32_t result = install_hook(target, counting_callback, reinterpret_cast<std::uintptr_t>(&calls), text);
    if (expected != hooked) {
        EXPECT_EQ(result, tw::mod::hook_not_relocatable) << text;
        EXPECT_EQ(text, expected);
        const std::size_t watched = c.watched != 0 ? c.watched : code.size();
        EXPECT_EQ(std::memcmp(start, code.data(), watched), 0) << "bytes changed";
        run_all(c.reference);
        EXPECT_EQ(calls.load(), 0);
        if (c.next != 0) {
            EXPECT_EQ(reinterpret_cast<function2>(start + c.next)(4, 0), 5u);
        }
        return;
    }
    ASSERT_EQ(result, 0) << text;
    EXPECT_EQ(target[0], 0xE9);
    // The next function keeps its first byte.
    if (c.next != 0) {
        EXPECT_EQ(reinterpret_cast<function2>(start + c.next)(4, 0), 5u);
    }
    int expected_calls = 0;
    for (const auto& [a, b] : arguments) {
        EXPECT_EQ(function(a, b), c.reference(a, b)) << a << ", " << b;
        expected_calls += c.callbacks(a, b);
    }
    EXPECT_EQ(calls.load(), expected_calls);
    ASSERT_EQ(remove_hook(target, text), 0) << text;
    EXPECT_EQ(std::memcmp(start, code.data(), code.size()), 0) << "bytes not given back";
    run_all(c.reference);
    EXPECT_EQ(calls.load(), expected_calls);

    // At a function's first byte a function hook replaces it; its original is the copy.
    if (c.entry != c.target) return;
    void* original = nullptr;
    auto* replacement = reinterpret_cast<void*>(&times);
    ASSERT_EQ(install_function_hook(target, replacement, replacement, &original, nullptr, text), 0) << text;
    ASSERT_NE(original, nullptr);
    for (const auto& [a, b] : arguments) {
        EXPECT_EQ(function(a, b), a * b);
        EXPECT_EQ(reinterpret_cast<function2>(original)(a, b), c.reference(a, b)) << a << ", " << b;
    }
    ASSERT_EQ(remove_function_hook(target, replacement, text), 0) << text;
    EXPECT_EQ(std::memcmp(start, code.data(), code.size()), 0) << "bytes not given back";
    run_all(c.reference);
}

// ---- functions as the compiler made them ----------------------------------------------------

extern "C" {
int tw_shape_zero(int, int);
int tw_shape_add(int, int);
int tw_shape_plus_one(int, int);
int tw_shape_thunk(int, int);
long long tw_shape_negate(long long, long long);
}

struct compiled_case {
    const char* name;
    void* function;
    const char* first_bytes; // what the compiler made of it, checked first
    std::uint64_t (*reference)(std::uint64_t, std::uint64_t);
};

const compiled_case compiled[] = {
    {"xor eax,eax; ret", reinterpret_cast<void*>(&tw_shape_zero), "31 c0 c3", zero},
    {"lea eax,[rcx+rdx]; ret", reinterpret_cast<void*>(&tw_shape_add), "8d 04 11 c3", add32},
    {"lea eax,[rcx+1]; ret", reinterpret_cast<void*>(&tw_shape_plus_one), "8d 41 01 c3", plus_one},
    // A tail call to the function just before: jmp rel8 and padding, moved as jmp rel32.
    {"jmp rel8 to the tail call", reinterpret_cast<void*>(&tw_shape_thunk), "eb", plus_one},
    {"mov rax,rcx; neg rax; ret", reinterpret_cast<void*>(&tw_shape_negate), "48 89 c8 48 f7 d8 c3", negate},
};

class CompiledShapes : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(registry_size(), 0u); }
    void TearDown() override { EXPECT_EQ(registry_size(), 0u) << "a test left a hook in place"; }
};

// This program's own functions, with the unwind tables and padding the toolchain wrote: each
// is hooked with a callback and with a function hook, runs as it did, and gets its bytes back.
TEST_F(CompiledShapes, TinyFunctionsAndThunksAreHooked) {
    for (const compiled_case& c : compiled) {
        SCOPED_TRACE(c.name);
        auto* start = static_cast<std::uint8_t*>(c.function);
        const code_bytes shape = hex(c.first_bytes);
        ASSERT_EQ(std::memcmp(start, shape.data(), shape.size()), 0) << "the compiler made something else";
        const function_bounds bounds = function_bounds_of(start);
        ASSERT_EQ(bounds.start, reinterpret_cast<std::uintptr_t>(start));
        std::uint8_t before[16];
        std::memcpy(before, start, sizeof before);
        const auto function = reinterpret_cast<function2>(start);
        const auto run_all = [&] {
            for (const auto& [a, b] : arguments) {
                EXPECT_EQ(static_cast<std::uint64_t>(function(a, b)) & 0xFFFFFFFF, c.reference(a, b) & 0xFFFFFFFF);
            }
        };
        run_all();
        std::atomic<int> calls{0};
        std::string text;
        ASSERT_EQ(install_hook(start, counting_callback, reinterpret_cast<std::uintptr_t>(&calls), text), 0) << text;
        run_all();
        EXPECT_EQ(calls.load(), static_cast<int>(std::size(arguments)));
        ASSERT_EQ(remove_hook(start, text), 0) << text;
        EXPECT_EQ(std::memcmp(start, before, sizeof before), 0);

        void* original = nullptr;
        auto* replacement = reinterpret_cast<void*>(&times);
        ASSERT_EQ(install_function_hook(start, replacement, replacement, &original, nullptr, text), 0) << text;
        for (const auto& [a, b] : arguments) {
            EXPECT_EQ(function(a, b), a * b);
            EXPECT_EQ(reinterpret_cast<function2>(original)(a, b) & 0xFFFFFFFF, c.reference(a, b) & 0xFFFFFFFF);
        }
        ASSERT_EQ(remove_function_hook(start, replacement, text), 0) << text;
        EXPECT_EQ(std::memcmp(start, before, sizeof before), 0);
        run_all();
    }
}

// What a placement learns of this program's functions from their unwind tables, and of the
// game's code (this program stands for the game) from the starts the runtime knows.
TEST_F(CompiledShapes, BoundsComeFromTheTablesAndTheKnownStarts) {
    const auto zero_at = reinterpret_cast<std::uintptr_t>(&tw_shape_zero);
    const auto add_at = reinterpret_cast<std::uintptr_t>(&tw_shape_add);
    const function_bounds zero_bounds = function_bounds_of(reinterpret_cast<void*>(zero_at));
    EXPECT_EQ(zero_bounds.start, zero_at);
    EXPECT_EQ(zero_bounds.end, zero_at + 3) << "xor eax,eax; ret";
    EXPECT_EQ(zero_bounds.next, add_at);
    EXPECT_TRUE(zero_bounds.plain);
    const function_extent extent = zero_bounds.extent_at(zero_at);
    EXPECT_EQ(extent.end, 3u);
    EXPECT_EQ(extent.next, add_at - zero_at);
    EXPECT_TRUE(extent.whole);
    const function_extent inside = zero_bounds.extent_at(zero_at + 2);
    EXPECT_EQ(inside.end, 1u);
    EXPECT_FALSE(inside.whole) << "not the function's first byte";

    // No entry holds the padding after zero: its next function is still found.
    const function_bounds padding = function_bounds_of(reinterpret_cast<void*>(zero_at + 3));
    EXPECT_EQ(padding.start, 0u);
    EXPECT_EQ(padding.end, 0u);
    EXPECT_EQ(padding.next, add_at);
    EXPECT_EQ(padding.extent_at(zero_at + 3).next, add_at - zero_at - 3);
    // Nothing on a page no table covers, nor for null.
    const function_bounds none = function_bounds_of(page().at(0x10));
    EXPECT_EQ(none.start | none.end | none.next, 0u);
    EXPECT_EQ(function_bounds_of(nullptr).next, 0u);

    // The game's per-frame function, one byte on: the next known start at most 64 bytes on.
    const auto* game = reinterpret_cast<const std::uint8_t*>(GetModuleHandleW(nullptr));
    const auto frame = reinterpret_cast<std::uintptr_t>(game + tw::mod::per_frame_function_rva);
    const std::uintptr_t after = known_function_after(frame - 1, next_function_reach);
    EXPECT_GT(after, frame - 1);
    EXPECT_LE(after, frame);
    EXPECT_EQ(known_function_after(frame, 0), 0u);
    EXPECT_EQ(known_function_after(reinterpret_cast<std::uintptr_t>(page().at(0)), next_function_reach), 0u);
}

std::vector<shape_row> shape_rows() {
    std::vector<shape_row> rows;
    for (std::size_t i = 0; i < std::size(shapes); ++i) {
        rows.push_back({i, true});
        if (shapes[i].without_table != not_tried) rows.push_back({i, false});
    }
    return rows;
}

INSTANTIATE_TEST_SUITE_P(Rows, HookShapes, ::testing::ValuesIn(shape_rows()),
                         [](const ::testing::TestParamInfo<shape_row>& info) {
                             return std::string(shapes[info.param.index].name) +
                                    (info.param.table ? "_WithTable" : "_WithoutTable");
                         });

} // namespace
