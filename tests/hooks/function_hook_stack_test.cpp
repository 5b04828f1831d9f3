// Several function hooks of one module on one function: each is a stub of its own on top of the
// one before, so the later one's original leads to the earlier one; any of them comes off alone,
// in any order, while the others go on; the module's callbacks there run before every
// replacement; the removal of all of them gives the function's bytes back.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "runtime/hooks/registry/hook_install.hpp"
#include "runtime/hooks/registry/hook_registry.hpp"
#include "runtime/hooks/registry/hook_removal.hpp"
#include "tests/hooks/code_page.hpp"
#include "tests/hooks/test_threads.hpp"

namespace {

using namespace tw::hooks;
using hooks_test::code_page;
using fn = std::uint64_t (*)(std::uint64_t, std::uint64_t);

std::size_t registry_size() {
    tw::checked_lock lock(hook_lock);
    return hook_registry.size();
}

// lea rax,[rcx+rdx]; ret, with int3 after it.
std::uint8_t* add_function() {
    static code_page page;
    static std::uint8_t* add = page.put(0x100, {0x48, 0x8D, 0x04, 0x11, 0xC3});
    return add;
}

// What ran, in order, on this thread: '1'..'3' a replacement, 'c' the callback.
thread_local std::string trace;
constexpr std::uint64_t deltas[] = {1000, 20000, 300000};
void* originals[3] = {};

template <int K>
std::uint64_t replacement(std::uint64_t a, std::uint64_t b) {
    trace += static_cast<char>('1' + K);
    return reinterpret_cast<fn>(originals[K])(a, b) + deltas[K];
}
void* const replacements[] = {reinterpret_cast<void*>(&replacement<0>), reinterpret_cast<void*>(&replacement<1>),
                              reinterpret_cast<void*>(&replacement<2>)};

void note_callback(tw::mod::hook_context*, std::uintptr_t) { trace += 'c'; }

// The call's result and what ran, with the hooks in placed (ascending order): the newest
// replacement first.
struct outcome {
    std::uint64_t result;
    std::string ran;
};
outcome call_add(std::uint64_t a, std::uint64_t b) {
    trace.clear();
    const std::uint64_t result = reinterpret_cast<fn>(add_function())(a, b);
    return {result, trace};
}
outcome expected_with(const std::vector<int>& placed, bool callback = false) {
    outcome o{13, callback ? "c" : ""};
    for (auto k = placed.rbegin(); k != placed.rend(); ++k) {
        o.result += deltas[*k];
        o.ran += static_cast<char>('1' + *k);
    }
    return o;
}
void expect_outcome(const std::vector<int>& placed, bool callback = false) {
    const outcome seen = call_add(6, 7);
    const outcome wanted = expected_with(placed, callback);
    EXPECT_EQ(seen.result, wanted.result);
    EXPECT_EQ(seen.ran, wanted.ran);
}

class FunctionHookStack : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(registry_size(), 0u);
        std::memcpy(own_, add_function(), sizeof own_);
    }
    void TearDown() override {
        EXPECT_EQ(registry_size(), 0u) << "a test left a hook in place";
        EXPECT_EQ(std::memcmp(own_, add_function(), sizeof own_), 0) << "the function's bytes did not come back";
    }
    void place(int k) {
        std::string text;
        ASSERT_EQ(install_function_hook(add_function(), replacements[k], replacements[k], &originals[k], nullptr, text), 0)
            << text;
    }
    std::uint8_t own_[8] = {};
};

TEST_F(FunctionHookStack, EveryRemovalOrderLeavesTheOthersWorking) {
    for (const int count : {2, 3}) {
        std::vector<int> order(static_cast<std::size_t>(count));
        std::iota(order.begin(), order.end(), 0);
        do {
            std::string name = "removed in the order";
            for (int k : order) name += " " + std::to_string(k + 1);
            SCOPED_TRACE(name);
            std::vector<int> placed;
            for (int k = 0; k < count; ++k) {
                place(k);
                placed.push_back(k);
                expect_outcome(placed);
                // Each original leads to the hooks placed before it.
                trace.clear();
                EXPECT_EQ(reinterpret_cast<fn>(originals[k])(6, 7), expected_with({placed.begin(), placed.end() - 1}).result);
            }
            for (int k : order) {
                std::string text;
                ASSERT_EQ(remove_function_hook(add_function(), replacements[k], text), 0) << text;
                placed.erase(std::find(placed.begin(), placed.end(), k));
                expect_outcome(placed);
                EXPECT_EQ(remove_function_hook(add_function(), replacements[k], text), 2);
                EXPECT_EQ(text, placed.empty() ? "no hook at this location" : "this function hook is not here");
            }
            EXPECT_EQ(std::memcmp(own_, add_function(), sizeof own_), 0);
            EXPECT_EQ(registry_size(), 0u);
        } while (std::next_permutation(order.begin(), order.end()));
    }
}

// The same replacement twice at one target stays refused, wherever it is in the stack, and the
// refusal changes nothing.
TEST_F(FunctionHookStack, TheSameReplacementTwiceIsRefused) {
    place(0);
    place(1);
    for (int k : {0, 1}) {
        void* second = reinterpret_cast<void*>(0x5EE5);
        std::string text;
        EXPECT_EQ(install_function_hook(add_function(), replacements[k], replacements[k], &second, nullptr, text), 2);
        EXPECT_EQ(text, "a function hook of this mod is already at this location");
        EXPECT_EQ(second, reinterpret_cast<void*>(0x5EE5));
        expect_outcome({0, 1});
    }
    EXPECT_EQ(registry_size(), 2u);
    std::string text;
    EXPECT_EQ(remove_function_hook(add_function(), replacements[0], text), 0) << text;
    EXPECT_EQ(remove_function_hook(add_function(), replacements[1], text), 0) << text;
}

// The module's callback runs before every replacement, whether it was attached before the
// function hooks, between them or after them; it stays when they go, and they when it goes.
TEST_F(FunctionHookStack, CallbacksRunBeforeEveryReplacement) {
    for (int attach_after = 0; attach_after <= 3; ++attach_after) {
        SCOPED_TRACE("callback attached after " + std::to_string(attach_after) + " function hooks");
        std::vector<int> placed;
        std::string text;
        for (int k = 0; k < 3; ++k) {
            if (k == attach_after) ASSERT_EQ(attach_callback(add_function(), note_callback, 0, text), 0) << text;
            place(k);
            placed.push_back(k);
            expect_outcome(placed, k >= attach_after);
        }
        if (attach_after == 3) ASSERT_EQ(attach_callback(add_function(), note_callback, 0, text), 0) << text;
        expect_outcome(placed, true);
        // The top function hook goes first, its stub stays for the callback; then the bottom one.
        ASSERT_EQ(remove_function_hook(add_function(), replacements[2], text), 0) << text;
        placed.pop_back();
        expect_outcome(placed, true);
        ASSERT_EQ(remove_function_hook(add_function(), replacements[0], text), 0) << text;
        placed.erase(placed.begin());
        expect_outcome(placed, true);
        ASSERT_EQ(remove_callback(add_function(), code_address(note_callback), 0, text), 0) << text;
        expect_outcome(placed);
        // A callback added now still runs first.
        ASSERT_EQ(attach_callback(add_function(), note_callback, 0, text), 0) << text;
        expect_outcome(placed, true);
        ASSERT_EQ(remove_callback(add_function(), code_address(note_callback), 0, text), 0) << text;
        ASSERT_EQ(remove_function_hook(add_function(), replacements[1], text), 0) << text;
        EXPECT_EQ(registry_size(), 0u);
        EXPECT_EQ(std::memcmp(own_, add_function(), sizeof own_), 0);
    }
}

// The mod's remove_hook and the shutdown's removal take every one of them.
TEST_F(FunctionHookStack, RemovingTheHookOrAllHooksTakesEveryOne) {
    for (const bool shutdown : {false, true}) {
        SCOPED_TRACE(shutdown ? "remove_all_hooks" : "remove_mod_callbacks");
        std::string text;
        place(0);
        ASSERT_EQ(attach_callback(add_function(), note_callback, 0, text), 0) << text;
        place(1);
        place(2);
        expect_outcome({0, 1, 2}, true);
        if (shutdown) {
            EXPECT_EQ(remove_all_hooks(100), 3u);
        } else {
            EXPECT_EQ(remove_mod_callbacks(add_function(), text), 0) << text;
        }
        EXPECT_EQ(registry_size(), 0u);
        EXPECT_EQ(std::memcmp(own_, add_function(), sizeof own_), 0);
        expect_outcome({});
    }
}

// Threads call the function all along while the hooks are stacked and taken off in every order:
// each call's result is the function's own plus the deltas of some of the hooks (a call in
// flight during a change may see the hooks before or after it), never anything else, and no
// call is lost.
TEST_F(FunctionHookStack, ThreadsCallingAllAlongSeeOnlyWholeResults) {
    std::atomic<long> calls{0}, wrong{0};
    hooks_test::stopping_threads callers;
    for (int t = 0; t < 2; ++t) {
        callers.start([&] {
            for (std::uint64_t i = 0; !callers.stopping(); ++i) {
                std::uint64_t rest = reinterpret_cast<fn>(add_function())(i, 2) - (i + 2);
                // Each delta is larger than all smaller ones together: taken largest first.
                for (auto d = std::rbegin(deltas); d != std::rend(deltas); ++d)
                    if (rest >= *d) rest -= *d;
                if (rest != 0) wrong.fetch_add(1);
                calls.fetch_add(1);
            }
        });
    }
    const auto some_calls = [&] {
        const long seen = calls.load();
        return hooks_test::wait_until([&] { return calls.load() > seen + 200; });
    };
    std::vector<int> order{0, 1, 2};
    do {
        for (int k = 0; k < 3; ++k) {
            place(k);
            ASSERT_TRUE(some_calls());
        }
        for (int k : order) {
            std::string text;
            ASSERT_EQ(remove_function_hook(add_function(), replacements[k], text), 0) << text;
            ASSERT_TRUE(some_calls());
        }
    } while (std::next_permutation(order.begin(), order.end()));
    callers.stop_and_join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(registry_size(), 0u);
}

} // namespace
