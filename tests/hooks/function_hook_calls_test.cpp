// Function hooks and call hooks through the runtime's own calls:
//   - refused for what a mod may hand them: null pointers, data, memory that is not readable,
//     a call site that is not a call, a second hook of the same kind, a removal of what is not
//     there; each refusal has its code and text, writes nothing at the target and leaves
//     *original as it was;
//   - the original a mod keeps leads to the function as it was, also after its hook was
//     removed and other hooks were placed and removed since, until the module's shutdown;
//   - a mod's callbacks and its function hook at one location: the callbacks run first, then
//     the replacement, in either order of placing; each comes off alone.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "runtime/hooks/registry/hook_install.hpp"
#include "runtime/hooks/registry/hook_registry.hpp"
#include "runtime/hooks/registry/hook_removal.hpp"
#include "runtime/hooks/stubs/stub_memory.hpp"
#include "tests/hooks/code_page.hpp"

namespace {

using namespace tw::hooks;
using hooks_test::append;
using hooks_test::code_page;
using hooks_test::rel32;

std::uint64_t replacement_a(std::uint64_t a, std::uint64_t b) { return a * b; }
std::uint64_t replacement_b(std::uint64_t a, std::uint64_t b) { return a - b; }
std::uint64_t replacement_c(std::uint64_t a, std::uint64_t b) { return a + b + 1000; }
std::uint64_t program_data[4] = {1, 2, 3, 4}; // readable, not executable

std::size_t registry_size() {
    tw::checked_lock lock(hook_lock);
    return hook_registry.size();
}

// lea rax,[rcx+rdx]; ret at 0x100, and a function that calls it with one call rel32 at 0x204;
// imul rcx,rdx; mov rax,rcx; ret at 0x300.
struct game_code {
    code_page page;
    std::uint8_t* add = page.put(0x100, {0x48, 0x8D, 0x04, 0x11, 0xC3});
    std::uint8_t* multiply = page.put(0x300, {0x48, 0x0F, 0xAF, 0xCA, 0x48, 0x89, 0xC8, 0xC3});
    std::uint8_t* caller = nullptr;
    std::uint8_t* call_site = nullptr;
    std::uint8_t* reserved = nullptr;
    game_code() {
        std::vector<std::uint8_t> code{0x48, 0x83, 0xEC, 0x28, 0xE8};
        append(code, rel32(page.at(0x200), 9, add));
        append(code, {0x48, 0x83, 0xC4, 0x28, 0xC3});
        caller = page.put(0x200, code);
        call_site = caller + 4;
        reserved = static_cast<std::uint8_t*>(VirtualAlloc(nullptr, 0x10000, MEM_RESERVE, PAGE_NOACCESS));
    }
};

game_code& code() {
    static game_code c;
    return c;
}

struct refusal_case {
    const char* name;
    std::function<std::int32_t(void** original, std::string& text)> ask;
    std::uint8_t* watched;  // bytes that must stay as they were (null: none to watch)
    std::int32_t result;
    const char* text;
};

std::vector<refusal_case> refusal_cases() {
    auto* a = reinterpret_cast<void*>(&replacement_a);
    game_code& c = code();
    return {
        {"function hook, null target", [=](void** o, std::string& t) { return install_function_hook(nullptr, a, a, o, nullptr, t); },
         nullptr, 2, "invalid target"},
        {"function hook, null replacement",
         [&c](void** o, std::string& t) { return install_function_hook(c.add, nullptr, nullptr, o, nullptr, t); }, c.add, 2,
         "no replacement function"},
        {"function hook, no place for the original",
         [&c, a](void**, std::string& t) { return install_function_hook(c.add, a, a, nullptr, nullptr, t); }, c.add, 2,
         "no place for the original"},
        {"function hook on data",
         [a](void** o, std::string& t) { return install_function_hook(program_data, a, a, o, nullptr, t); },
         reinterpret_cast<std::uint8_t*>(program_data), 4, "the target is not code"},
        {"function hook on reserved memory",
         [&c, a](void** o, std::string& t) { return install_function_hook(c.reserved + 0x100, a, a, o, nullptr, t); },
         nullptr, 4, "the code at the target is not readable"},
        {"call hook, null call site", [a](void** o, std::string& t) { return install_call_hook(nullptr, a, o, t); }, nullptr,
         2, "invalid target"},
        {"call hook, null replacement",
         [&c](void** o, std::string& t) { return install_call_hook(c.call_site, nullptr, o, t); }, c.call_site, 2,
         "no replacement function"},
        {"call hook, no place for the original",
         [&c, a](void**, std::string& t) { return install_call_hook(c.call_site, a, nullptr, t); }, c.call_site, 2,
         "no place for the original"},
        {"call hook on an instruction that is not a call",
         [&c, a](void** o, std::string& t) { return install_call_hook(c.caller, a, o, t); }, c.caller, 2,
         "the instruction at the call site is not a call rel32"},
        {"call hook one byte into the call",
         [&c, a](void** o, std::string& t) { return install_call_hook(c.call_site + 1, a, o, t); }, c.call_site, 2,
         "the instruction at the call site is not a call rel32"},
        {"call hook on data", [a](void** o, std::string& t) { return install_call_hook(program_data, a, o, t); },
         reinterpret_cast<std::uint8_t*>(program_data), 4, "the target is not code"},
        {"call hook on reserved memory",
         [&c, a](void** o, std::string& t) { return install_call_hook(c.reserved + 0x100, a, o, t); }, nullptr, 4,
         "the code at the target is not readable"},
        {"removal, null target", [a](void**, std::string& t) { return remove_function_hook(nullptr, a, t); }, nullptr, 2,
         "invalid target"},
        {"removal where no hook is", [&c, a](void**, std::string& t) { return remove_function_hook(c.add, a, t); }, c.add,
         2, "no hook at this location"},
    };
}

class FunctionHookCalls : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(registry_size(), 0u); }
    void TearDown() override { EXPECT_EQ(registry_size(), 0u) << "a test left a hook in place"; }
};

TEST_F(FunctionHookCalls, EachHasItsCodeAndTextAndWritesNothing) {
    for (const refusal_case& c : refusal_cases()) {
        SCOPED_TRACE(c.name);
        std::uint8_t before[8] = {};
        if (c.watched != nullptr) std::memcpy(before, c.watched, sizeof before);
        void* sentinel = reinterpret_cast<void*>(0x5EE5);
        void* original = sentinel;
        std::string text = "left over";
        EXPECT_EQ(c.ask(&original, text), c.result);
        EXPECT_EQ(text, c.text);
        EXPECT_EQ(original, sentinel);
        if (c.watched != nullptr) {
            EXPECT_EQ(std::memcmp(before, c.watched, sizeof before), 0);
        }
        EXPECT_EQ(registry_size(), 0u);
    }
}

// Placed hooks refuse what would be a second one of the same kind, or a removal by another
// replacement; the hook works on, and its own removal gives the bytes back.
TEST_F(FunctionHookCalls, WhatIsPlacedStaysAndComesOffByItsOwnName) {
    game_code& c = code();
    using fn = std::uint64_t (*)(std::uint64_t, std::uint64_t);
    std::uint8_t own[8], own_call[8];
    std::memcpy(own, c.add, sizeof own);
    std::memcpy(own_call, c.call_site, sizeof own_call);
    auto* a = reinterpret_cast<void*>(&replacement_a);
    auto* b = reinterpret_cast<void*>(&replacement_b);
    void* original = nullptr;
    std::string text;
    ASSERT_EQ(install_function_hook(c.add, a, a, &original, nullptr, text), 0) << text;
    ASSERT_NE(original, nullptr);
    EXPECT_EQ(reinterpret_cast<fn>(c.add)(6, 7), 42u);
    EXPECT_EQ(reinterpret_cast<fn>(original)(6, 7), 13u);

    // The same replacement again; another one chains on top (function_hook_stack_test.cpp).
    void* second = reinterpret_cast<void*>(0x5EE5);
    EXPECT_EQ(install_function_hook(c.add, a, a, &second, nullptr, text), 2);
    EXPECT_EQ(text, "a function hook of this mod is already at this location");
    EXPECT_EQ(second, reinterpret_cast<void*>(0x5EE5));
    EXPECT_EQ(install_call_hook(c.add, b, &second, text), 2);
    EXPECT_EQ(text, "a hook is already at this location");
    EXPECT_EQ(remove_function_hook(c.add, b, text), 2);
    EXPECT_EQ(text, "this function hook is not here");
    EXPECT_EQ(reinterpret_cast<fn>(c.add)(6, 7), 42u);

    void* call_original = nullptr;
    ASSERT_EQ(install_call_hook(c.call_site, b, &call_original, text), 0) << text;
    ASSERT_NE(call_original, nullptr);
    // The call led to the function, whose function hook is there: 6 * 7.
    EXPECT_EQ(reinterpret_cast<fn>(call_original)(6, 7), 42u);
    EXPECT_EQ(reinterpret_cast<fn>(c.caller)(6, 7), 0xFFFFFFFFFFFFFFFFu); // 6 - 7
    EXPECT_EQ(install_function_hook(c.call_site, a, a, &second, nullptr, text), 2);
    EXPECT_EQ(text, "a call hook is at this location");
    EXPECT_EQ(install_call_hook(c.call_site, a, &second, text), 2);
    EXPECT_EQ(text, "a hook is already at this location");

    EXPECT_EQ(remove_function_hook(c.call_site, b, text), 0) << text;
    EXPECT_EQ(remove_function_hook(c.add, a, text), 0) << text;
    EXPECT_EQ(std::memcmp(own, c.add, sizeof own), 0);
    EXPECT_EQ(std::memcmp(own_call, c.call_site, sizeof own_call), 0);
    EXPECT_EQ(reinterpret_cast<fn>(c.caller)(6, 7), 13u);
}

// A removed hook's original still runs the function as it was, though the runtime placed and
// removed hooks on another function many times since (each removal looks for blocks to hand
// out again); the shutdown's removal of every hook, with no thread in a replacement, lets
// those blocks go.
TEST_F(FunctionHookCalls, AnOriginalStaysValidAfterItsHookIsRemoved) {
    game_code& c = code();
    using fn = std::uint64_t (*)(std::uint64_t, std::uint64_t);
    auto* a = reinterpret_cast<void*>(&replacement_a);
    auto* b = reinterpret_cast<void*>(&replacement_b);
    auto* plus = reinterpret_cast<void*>(&replacement_c);
    std::string text;
    void* kept_original = nullptr;
    ASSERT_EQ(install_function_hook(c.add, plus, plus, &kept_original, nullptr, text), 0) << text;
    EXPECT_EQ(reinterpret_cast<fn>(c.add)(6, 7), 1013u);
    ASSERT_EQ(remove_function_hook(c.add, plus, text), 0) << text;
    void* kept_call_original = nullptr;
    ASSERT_EQ(install_call_hook(c.call_site, b, &kept_call_original, text), 0) << text;
    ASSERT_EQ(remove_function_hook(c.call_site, b, text), 0) << text;
    const stub_memory_counts held = count_stub_memory();
    EXPECT_GE(held.kept, 2u);

    for (int round = 0; round < 100; ++round) {
        void* other = nullptr;
        ASSERT_EQ(install_function_hook(c.multiply, a, a, &other, nullptr, text), 0) << text << ", round " << round;
        ASSERT_EQ(reinterpret_cast<fn>(c.multiply)(6, 7), 42u);
        ASSERT_EQ(remove_function_hook(c.multiply, a, text), 0) << text;
    }
    EXPECT_EQ(reinterpret_cast<fn>(kept_original)(6, 7), 13u);
    EXPECT_EQ(reinterpret_cast<fn>(kept_call_original)(6, 7), 13u);
    EXPECT_EQ(reinterpret_cast<fn>(c.multiply)(6, 7), 42u);
    EXPECT_EQ(reinterpret_cast<fn>(c.caller)(6, 7), 13u);

    remove_all_hooks(100);
    EXPECT_EQ(count_stub_memory().kept, 0u);
}

// Adds 100 to the second argument.
void raise_second(tw::mod::hook_context* context, std::uintptr_t) { context->rdx += 100; }

TEST_F(FunctionHookCalls, CallbacksOfTheModRunFirstThenItsReplacement) {
    game_code& c = code();
    using fn = std::uint64_t (*)(std::uint64_t, std::uint64_t);
    auto* a = reinterpret_cast<void*>(&replacement_a); // a * b
    std::uint8_t own[8];
    std::memcpy(own, c.add, sizeof own);
    for (const bool callback_first : {true, false}) {
        SCOPED_TRACE(callback_first ? "the callback placed first" : "the function hook placed first");
        std::string text;
        void* original = nullptr;
        if (callback_first) {
            ASSERT_EQ(attach_callback(c.add, raise_second, 0, text), 0) << text;
            EXPECT_EQ(reinterpret_cast<fn>(c.add)(6, 7), 113u);
            ASSERT_EQ(install_function_hook(c.add, a, a, &original, nullptr, text), 0) << text;
        } else {
            ASSERT_EQ(install_function_hook(c.add, a, a, &original, nullptr, text), 0) << text;
            EXPECT_EQ(reinterpret_cast<fn>(c.add)(6, 7), 42u);
            ASSERT_EQ(attach_callback(c.add, raise_second, 0, text), 0) << text;
        }
        // The callback changed the argument the replacement got: 6 * 107.
        EXPECT_EQ(reinterpret_cast<fn>(c.add)(6, 7), 642u);
        EXPECT_EQ(reinterpret_cast<fn>(original)(6, 7), 13u);
        if (callback_first) {
            // The function hook goes, the callback stays: 6 + 107.
            ASSERT_EQ(remove_function_hook(c.add, a, text), 0) << text;
            EXPECT_EQ(reinterpret_cast<fn>(c.add)(6, 7), 113u);
            ASSERT_EQ(remove_callback(c.add, code_address(raise_second), 0, text), 0) << text;
        } else {
            // The callback goes, the function hook stays.
            ASSERT_EQ(remove_callback(c.add, code_address(raise_second), 0, text), 0) << text;
            EXPECT_EQ(reinterpret_cast<fn>(c.add)(6, 7), 42u);
            ASSERT_EQ(remove_function_hook(c.add, a, text), 0) << text;
        }
        EXPECT_EQ(std::memcmp(own, c.add, sizeof own), 0);
        EXPECT_EQ(reinterpret_cast<fn>(c.add)(6, 7), 13u);
    }
}

} // namespace
