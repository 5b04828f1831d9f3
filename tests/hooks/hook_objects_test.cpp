// Hook objects and groups of tw/hooks.hpp in this process, on functions written into code
// pages:
//   - a function, call or callback hook object places its hook, the game's calls see it, and
//     the hook goes with the object (or its move target); after every hook was taken down (the
//     mod's shutdown) an old object removes nothing, not even a newer hook of the same
//     replacement at the same place;
//   - a group goes live all at once or not at all: one refused entry anywhere leaves every
//     function as it was, and the result names the entry; entries at one location, or at a
//     location this module hooked before, join as they would one by one; threads calling the
//     functions through many place/remove rounds always get the function's own result or the
//     replacement's;
//   - game_function finds the mapping's functions and says why not for a misspelt name, and
//     game_address(0) is null.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/hooks/registry/hook_registry.hpp"
#include "runtime/hooks/registry/hook_removal.hpp"
#include "tests/hooks/code_page.hpp"
#include "tests/hooks/test_threads.hpp"
#include "tw/game.hpp"
#include "tw/game_functions.hpp"
#include "tw/hooks.hpp"

namespace {

using hooks_test::append;
using hooks_test::code_page;
using hooks_test::rel32;

using constant_fn = std::uint64_t (*)();
using add_fn = std::uint64_t (*)(std::uint64_t, std::uint64_t);
constexpr std::size_t function_count = 8;

std::size_t registry_size() {
    tw::checked_lock lock(tw::hooks::hook_lock);
    return tw::hooks::hook_registry.size();
}

// function_count functions "mov rax, i; ret" 64 bytes apart; lea rax,[rcx+rdx]; ret, and a
// function calling it with one call rel32.
struct test_code {
    code_page page;
    std::array<std::uint8_t*, function_count> constants{};
    std::uint8_t* add = nullptr;
    std::uint8_t* caller = nullptr;
    std::uint8_t* call_site = nullptr;
    test_code() {
        for (std::size_t i = 0; i < function_count; ++i) {
            std::vector<std::uint8_t> code{0x48, 0xC7, 0xC0};
            append(code, static_cast<std::uint32_t>(i));
            append(code, {0xC3});
            constants[i] = page.put(0x100 + 64 * i, code);
        }
        add = page.put(0x800, {0x48, 0x8D, 0x04, 0x11, 0xC3});
        std::vector<std::uint8_t> code{0x48, 0x83, 0xEC, 0x28, 0xE8};
        append(code, rel32(page.at(0x900), 9, add));
        append(code, {0x48, 0x83, 0xC4, 0x28, 0xC3});
        caller = page.put(0x900, code);
        call_site = caller + 4;
    }
    std::uint64_t call(std::size_t i) const { return reinterpret_cast<constant_fn>(constants[i])(); }
};

test_code& code() {
    static test_code c;
    return c;
}

std::uint64_t program_data[4] = {1, 2, 3, 4}; // readable, not executable

// ---- hook objects ----------------------------------------------------------------------------

tw::mod::function_hook<std::uint64_t(std::uint64_t, std::uint64_t)> add_hook;
std::uint64_t add_times_ten(std::uint64_t a, std::uint64_t b) { return add_hook.original()(a, b) * 10; }
tw::mod::function_hook<std::uint64_t(std::uint64_t, std::uint64_t)> other_add_hook;
std::uint64_t add_plus_one(std::uint64_t a, std::uint64_t b) { return other_add_hook.original()(a, b) + 1; }

class HookObjects : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(registry_size(), 0u); }
    void TearDown() override {
        add_hook = {};
        other_add_hook = {};
        EXPECT_EQ(registry_size(), 0u) << "a test left a hook in place";
    }
};

std::uint64_t call_add(std::uint64_t a, std::uint64_t b) { return reinterpret_cast<add_fn>(code().add)(a, b); }

TEST_F(HookObjects, AFunctionHookGoesWithItsObject) {
    std::uint8_t before[5];
    std::memcpy(before, code().add, sizeof before);
    {
        add_hook = {code().add, &add_times_ten};
        EXPECT_FALSE(add_hook.is_placed());
        EXPECT_EQ(add_hook.original(), nullptr);
        const tw::mod::hook_result placed = add_hook.place();
        ASSERT_TRUE(placed) << placed.error_text;
        EXPECT_TRUE(add_hook.is_placed());
        EXPECT_NE(add_hook.original(), nullptr);
        EXPECT_EQ(call_add(2, 3), 50u);
        const tw::mod::hook_result again = add_hook.place();
        EXPECT_EQ(again.code, 2);
        EXPECT_EQ(again.error_text, "the hook is placed already");
        add_hook = {}; // the move assignment removes the hook it replaces
    }
    EXPECT_EQ(call_add(2, 3), 5u);
    EXPECT_EQ(std::memcmp(before, code().add, sizeof before), 0);
    const tw::mod::hook_result removed = add_hook.remove();
    EXPECT_EQ(removed.code, 2);
    EXPECT_EQ(removed.error_text, "the hook is not placed");
}

TEST_F(HookObjects, ALocalObjectRemovesItsHookAtTheEndOfItsScope) {
    static tw::mod::function_hook<std::uint64_t(std::uint64_t, std::uint64_t)>* local = nullptr;
    struct replacement {
        static std::uint64_t twice(std::uint64_t a, std::uint64_t b) { return local->original()(a, b) * 2; }
    };
    {
        tw::mod::function_hook<std::uint64_t(std::uint64_t, std::uint64_t)> hook(code().add, &replacement::twice);
        local = &hook;
        ASSERT_TRUE(hook.place());
        EXPECT_EQ(call_add(4, 5), 18u);
    }
    EXPECT_EQ(call_add(4, 5), 9u);
    EXPECT_EQ(registry_size(), 0u);
}

TEST_F(HookObjects, MovingCarriesTheHookAndAssigningOverOneRemovesIt) {
    tw::mod::function_hook<std::uint64_t(std::uint64_t, std::uint64_t)> first(code().add, &add_times_ten);
    ASSERT_TRUE(first.place());
    add_hook = std::move(first);
    EXPECT_FALSE(first.is_placed());
    EXPECT_TRUE(add_hook.is_placed());
    EXPECT_EQ(call_add(1, 1), 20u);
    { auto gone = std::move(first); } // a moved-from object has nothing to remove
    EXPECT_EQ(call_add(1, 1), 20u);

    // Assigning a placed hook over another placed one: the one assigned over is removed.
    tw::mod::callback_hook counting(code().constants[0], [](tw::mod::hook_context* context, std::uintptr_t) {
        context->rcx += 0; // runs, changes nothing
    });
    ASSERT_TRUE(counting.place());
    EXPECT_EQ(registry_size(), 2u);
    tw::mod::callback_hook other(code().constants[1], [](tw::mod::hook_context*, std::uintptr_t) {});
    ASSERT_TRUE(other.place());
    counting = std::move(other);
    EXPECT_EQ(registry_size(), 2u); // constants[0]'s went, constants[1]'s moved
    EXPECT_TRUE(counting.is_placed());
    EXPECT_EQ(counting.target(), code().constants[1]);
    EXPECT_FALSE(other.is_placed());
    ASSERT_TRUE(counting.remove());
    add_hook = {};
    EXPECT_EQ(call_add(1, 1), 2u);
}

std::atomic<int> callback_runs{0};
void count_run(tw::mod::hook_context*, std::uintptr_t step) { callback_runs.fetch_add(static_cast<int>(step)); }

TEST_F(HookObjects, ACallbackHookRunsUntilItsObjectGoes) {
    callback_runs = 0;
    {
        tw::mod::callback_hook hook(code().constants[2], count_run, 3);
        ASSERT_TRUE(hook.place());
        EXPECT_EQ(code().call(2), 2u);
        EXPECT_EQ(callback_runs.load(), 3);
    }
    EXPECT_EQ(code().call(2), 2u);
    EXPECT_EQ(callback_runs.load(), 3);
    tw::mod::callback_hook without(code().constants[2], nullptr);
    const tw::mod::hook_result refused = without.place();
    EXPECT_EQ(refused.code, 2);
    EXPECT_EQ(refused.error_text, "no callback function");
    EXPECT_FALSE(without.is_placed());
}

tw::mod::call_hook<std::uint64_t(std::uint64_t, std::uint64_t)> site_hook;
std::atomic<bool> site_throws{false};
std::uint64_t site_plus_thousand(std::uint64_t a, std::uint64_t b) {
    if (site_throws.load()) throw std::runtime_error("call replacement failed");
    return site_hook.original()(a, b) + 1000;
}

std::uint64_t call_caller(std::uint64_t a, std::uint64_t b) { return reinterpret_cast<add_fn>(code().caller)(a, b); }

TEST_F(HookObjects, ATypedCallHookCatchesItsReplacementsThrowAndGoesWithItsObject) {
    site_throws = false;
    site_hook = {code().call_site, &site_plus_thousand};
    ASSERT_TRUE(site_hook.place());
    EXPECT_EQ(call_caller(2, 3), 1005u);
    EXPECT_EQ(call_add(2, 3), 5u); // only that call site changed
    site_throws = true;
    EXPECT_EQ(call_caller(2, 3), 5u); // the throwing call goes to the original
    site_throws = false;
    EXPECT_EQ(call_caller(2, 3), 5u); // and the replacement stays out
    site_hook = {};
    EXPECT_EQ(call_caller(2, 3), 5u);

    // The typed call hook's refusals are the untyped one's.
    tw::mod::call_hook<std::uint64_t(std::uint64_t, std::uint64_t)> not_a_call(code().add, &site_plus_thousand);
    const tw::mod::hook_result refused = not_a_call.place();
    EXPECT_EQ(refused.code, 2);
    EXPECT_EQ(refused.error_text, "the instruction at the call site is not a call rel32");
    std::uint64_t (*original)(std::uint64_t, std::uint64_t) = nullptr;
    std::string text;
    EXPECT_EQ(tw::mod::add_call_hook(program_data, &site_plus_thousand, &original, text), 4);
    EXPECT_EQ(text, "the target is not code");
    EXPECT_EQ(original, nullptr);
}

TEST_F(HookObjects, AfterEveryHookWasTakenDownAnOldObjectRemovesNothing) {
    add_hook = {code().add, &add_times_ten};
    ASSERT_TRUE(add_hook.place());
    EXPECT_EQ(tw::hooks::remove_all_hooks(1000), 1u);
    EXPECT_FALSE(add_hook.is_placed());
    EXPECT_EQ(call_add(2, 3), 5u);
    const tw::mod::hook_result removed = add_hook.remove();
    EXPECT_EQ(removed.code, 2);
    EXPECT_EQ(removed.error_text, "the hook was removed at the mod's shutdown");

    // A newer hook of the same replacement at the same place survives the old object.
    tw::mod::function_hook<std::uint64_t(std::uint64_t, std::uint64_t)> newer(code().add, &add_times_ten);
    ASSERT_TRUE(newer.place());
    {
        tw::mod::function_hook<std::uint64_t(std::uint64_t, std::uint64_t)> old = std::move(add_hook);
    }
    add_hook = {};
    EXPECT_EQ(registry_size(), 1u);
    EXPECT_TRUE(newer.is_placed());
    EXPECT_TRUE(newer.remove());
}

// ---- groups ----------------------------------------------------------------------------------

using constant_hook = tw::mod::function_hook<std::uint64_t()>;
std::array<constant_hook*, function_count> group_hooks{};
template <std::size_t I>
std::uint64_t plus_hundred() {
    return group_hooks[I]->original()() + 100;
}
template <std::size_t... I>
constexpr std::array<constant_fn, function_count> make_replacements(std::index_sequence<I...>) {
    return {&plus_hundred<I>...};
}
constexpr auto replacements = make_replacements(std::make_index_sequence<function_count>{});

// A group of function hooks on every constant function, their objects registered for the
// replacements.
void add_all(tw::mod::hook_group& group) {
    for (std::size_t i = 0; i < function_count; ++i) group_hooks[i] = &group.add(code().constants[i], replacements[i]);
}

class HookGroup : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(registry_size(), 0u); }
    void TearDown() override { EXPECT_EQ(registry_size(), 0u) << "a test left a hook in place"; }
};

TEST_F(HookGroup, PlacesEveryHookAndRemovesThem) {
    tw::mod::hook_group group;
    add_all(group);
    const tw::mod::hook_result placed = group.place_all();
    ASSERT_TRUE(placed) << placed.error_text;
    EXPECT_TRUE(group.all_placed());
    EXPECT_EQ(registry_size(), function_count);
    for (std::size_t i = 0; i < function_count; ++i) EXPECT_EQ(code().call(i), 100 + i);
    // Placing again has nothing to do.
    EXPECT_TRUE(group.place_all());
    EXPECT_TRUE(group.remove_all());
    EXPECT_FALSE(group.all_placed());
    for (std::size_t i = 0; i < function_count; ++i) EXPECT_EQ(code().call(i), i);
    // And once more: the same hooks go live again.
    ASSERT_TRUE(group.place_all());
    for (std::size_t i = 0; i < function_count; ++i) EXPECT_EQ(code().call(i), 100 + i);
}

TEST_F(HookGroup, WhenOneHookWasRemovedAnotherWayTheOthersStillGo) {
    tw::mod::hook_group group;
    add_all(group);
    ASSERT_TRUE(group.place_all());
    std::string text;
    ASSERT_EQ(tw::mod::remove_hook(code().constants[3], text), 0) << text;
    const tw::mod::hook_result removed = group.remove_all();
    EXPECT_EQ(removed.code, 2);
    EXPECT_EQ(removed.error_text, "no hook at this location");
    EXPECT_EQ(removed.failed, 3u);
    EXPECT_FALSE(group.all_placed());
    EXPECT_EQ(registry_size(), 0u);
    for (std::size_t i = 0; i < function_count; ++i) {
        EXPECT_EQ(code().call(i), i);
        EXPECT_FALSE(group_hooks[i]->is_placed()) << i;
    }
}

TEST_F(HookGroup, GoesWithItsObject) {
    {
        tw::mod::hook_group group;
        add_all(group);
        ASSERT_TRUE(group.place_all());
        tw::mod::hook_group moved = std::move(group);
        EXPECT_TRUE(moved.all_placed());
    }
    for (std::size_t i = 0; i < function_count; ++i) EXPECT_EQ(code().call(i), i);
}

void no_op(tw::mod::hook_context*, std::uintptr_t) {}

struct refused_entry {
    const char* name;
    std::size_t position; // where in the group the refused entry is added
    int kind;             // 0 data, 1 null target, 2 null callback, 3 a second function hook at a member's place
    std::int32_t code;
    const char* text;
};

const refused_entry refused_entries[] = {
    {"DataFirst", 0, 0, 4, "the target is not code"},
    {"DataInTheMiddle", 4, 0, 4, "the target is not code"},
    {"DataLast", function_count, 0, 4, "the target is not code"},
    {"NullTargetLast", function_count, 1, 2, "invalid target"},
    {"NullCallbackInTheMiddle", 3, 2, 2, "no callback function"},
    {"SecondFunctionHookLast", function_count, 3, 2, "a function hook of this mod is already at this location"},
};

class HookGroupRefusal : public ::testing::TestWithParam<refused_entry> {
protected:
    void SetUp() override { ASSERT_EQ(registry_size(), 0u); }
    void TearDown() override { EXPECT_EQ(registry_size(), 0u) << "a test left a hook in place"; }
};

std::uint64_t another_constant() { return 7; }

TEST_P(HookGroupRefusal, PlacesNoneAndNamesTheEntry) {
    const refused_entry& c = GetParam();
    std::array<std::array<std::uint8_t, 8>, function_count> before{};
    for (std::size_t i = 0; i < function_count; ++i) std::memcpy(before[i].data(), code().constants[i], 8);
    tw::mod::hook_group group;
    for (std::size_t i = 0; i <= function_count; ++i) {
        if (i == c.position) {
            switch (c.kind) {
            case 0: group.add(program_data, no_op); break;
            case 1: group.add(nullptr, no_op); break;
            case 2: group.add(code().constants[0], nullptr); break;
            default: group.add(code().constants[2], &another_constant); break;
            }
        }
        if (i < function_count) group_hooks[i] = &group.add(code().constants[i], replacements[i]);
    }
    const tw::mod::hook_result refused = group.place_all();
    EXPECT_EQ(refused.code, c.code);
    EXPECT_EQ(refused.error_text, c.text);
    EXPECT_EQ(refused.failed, c.position);
    EXPECT_FALSE(group.all_placed());
    EXPECT_EQ(registry_size(), 0u);
    for (std::size_t i = 0; i < function_count; ++i) {
        EXPECT_EQ(std::memcmp(before[i].data(), code().constants[i], 8), 0) << i;
        EXPECT_EQ(code().call(i), i);
        EXPECT_EQ(group_hooks[i]->original(), nullptr) << i;
        EXPECT_FALSE(group_hooks[i]->is_placed());
    }
    // Nothing of the refused attempt stays in the way: the same hooks place one by one.
    for (std::size_t i = 0; i < function_count; ++i) ASSERT_TRUE(group_hooks[i]->place()) << i;
    for (std::size_t i = 0; i < function_count; ++i) EXPECT_EQ(code().call(i), 100 + i);
}

INSTANTIATE_TEST_SUITE_P(Entries, HookGroupRefusal, ::testing::ValuesIn(refused_entries),
                         [](const auto& info) { return std::string(info.param.name); });

std::atomic<int> order_seen{0};
void note_callback_first(tw::mod::hook_context*, std::uintptr_t value) { order_seen.store(static_cast<int>(value)); }
tw::mod::function_hook<std::uint64_t()>* ordered_hook = nullptr;
std::uint64_t after_callback() { return ordered_hook->original()() + 1000 * static_cast<std::uint64_t>(order_seen.load()); }

TEST_F(HookGroup, EntriesAtOneLocationAndAtAnEarlierHookJoin) {
    // constants[1] has a callback of this module already.
    std::string text;
    ASSERT_EQ(tw::mod::add_hook_callback(code().constants[1], note_callback_first, 2, text), 0) << text;
    tw::mod::hook_group group;
    group.add(code().constants[0], note_callback_first, 5);
    ordered_hook = &group.add(code().constants[0], &after_callback);
    group_hooks[1] = &group.add(code().constants[1], replacements[1]);
    const tw::mod::hook_result placed = group.place_all();
    ASSERT_TRUE(placed) << placed.error_text << " at " << placed.failed;
    EXPECT_EQ(registry_size(), 2u);
    order_seen = 0;
    EXPECT_EQ(code().call(0), 5000u); // the callback ran first, then the replacement
    EXPECT_EQ(code().call(1), 101u);
    EXPECT_EQ(order_seen.load(), 2); // the earlier callback runs too
    EXPECT_TRUE(group.remove_all());
    EXPECT_EQ(code().call(0), 0u);
    order_seen = 0;
    EXPECT_EQ(code().call(1), 1u);
    EXPECT_EQ(order_seen.load(), 2); // the earlier callback stays
    ASSERT_EQ(tw::mod::remove_hook_callback(code().constants[1], note_callback_first, 2, text), 0) << text;
}

TEST_F(HookGroup, ThreadsCallingThroughRoundsOfPlacingAndRemovingSeeOnlyWholeResults) {
    tw::mod::hook_group group;
    add_all(group);
    std::atomic<std::uint64_t> wrong{0}, calls{0};
    hooks_test::stopping_threads threads;
    for (int t = 0; t < 4; ++t) {
        threads.start([&] {
            while (!threads.stopping()) {
                for (std::size_t i = 0; i < function_count; ++i) {
                    const std::uint64_t got = code().call(i);
                    if (got != i && got != 100 + i) wrong.fetch_add(1);
                }
                calls.fetch_add(1);
            }
        });
    }
    ASSERT_TRUE(hooks_test::wait_until([&] { return calls.load() > 100; }));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    int rounds = 0;
    while (std::chrono::steady_clock::now() < until || rounds < 5) {
        const tw::mod::hook_result placed = group.place_all();
        ASSERT_TRUE(placed) << placed.error_text;
        ASSERT_TRUE(group.remove_all());
        ++rounds;
    }
    threads.stop_and_join();
    EXPECT_EQ(wrong.load(), 0u);
    for (std::size_t i = 0; i < function_count; ++i) EXPECT_EQ(code().call(i), i);
}

std::atomic<int> half_runs[2] = {};
void count_half(tw::mod::hook_context*, std::uintptr_t half) { half_runs[half].fetch_add(1); }

TEST_F(HookGroup, TwoThreadsSwitchingTheirGroupsAtOnceLeaveEveryFunctionWhole) {
    // Each thread switches a group of callbacks on half of the functions on and off, while
    // others call every function.
    std::atomic<std::uint64_t> wrong{0}, refusals{0};
    std::atomic<int> rounds[2] = {};
    hooks_test::stopping_threads callers;
    for (int t = 0; t < 2; ++t) {
        callers.start([&] {
            while (!callers.stopping())
                for (std::size_t i = 0; i < function_count; ++i)
                    if (code().call(i) != i) wrong.fetch_add(1);
        });
    }
    {
        hooks_test::stopping_threads switchers;
        for (std::uintptr_t half = 0; half < 2; ++half) {
            switchers.start([&, half] {
                tw::mod::hook_group group;
                for (std::size_t i = half; i < function_count; i += 2) group.add(code().constants[i], count_half, half);
                while (!switchers.stopping()) {
                    const int before = half_runs[half].load();
                    if (!group.place_all()) refusals.fetch_add(1);
                    // The callers run through the placed group before it goes again.
                    else if (!hooks_test::wait_until([&] { return half_runs[half].load() > before; })) wrong.fetch_add(1);
                    if (!group.remove_all()) refusals.fetch_add(1);
                    rounds[half].fetch_add(1);
                }
            });
        }
        EXPECT_TRUE(hooks_test::wait_until([&] { return rounds[0].load() >= 20 && rounds[1].load() >= 20; }));
    }
    callers.stop_and_join();
    EXPECT_EQ(refusals.load(), 0u);
    EXPECT_EQ(wrong.load(), 0u);
    for (std::size_t i = 0; i < function_count; ++i) EXPECT_EQ(code().call(i), i);
}

// ---- game_function, game_address ------------------------------------------------------------

TEST(GameFunction, FindsTheMappingsFunctionsAndNamesWhatItDoesNotFind) {
    namespace gf = tw::mod::game_functions;
    const tw::mod::game_function_lookup found = tw::mod::game_function("server.getPlayers");
    ASSERT_TRUE(found) << found.error_text;
    EXPECT_EQ(found.address, tw::mod::game_address(gf::server_getPlayers));
    EXPECT_EQ(std::string(found.error_text), "");
    for (const gf::named_function& f : gf::all)
        EXPECT_EQ(tw::mod::game_function(f.name).address, tw::mod::game_address(f.rva)) << f.name;
    for (const char* misspelt : {"server.getPlayer", "", "server.getPlayers ", "SERVER.GETPLAYERS"}) {
        const tw::mod::game_function_lookup lookup = tw::mod::game_function(misspelt);
        EXPECT_FALSE(lookup) << misspelt;
        EXPECT_EQ(lookup.address, nullptr);
        EXPECT_EQ(std::string(lookup.error_text), "no game function of this name");
    }
    EXPECT_EQ(tw::mod::game_address(0), nullptr);
    EXPECT_EQ(tw::mod::game_address(gf::rva_of("server.getPlayer")), nullptr);
    EXPECT_NE(tw::mod::game_address(1), nullptr);
}

} // namespace
