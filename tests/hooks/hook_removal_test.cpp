// Removal against records placed directly in the registry: hooks whose stubs and tables the
// test owns, on targets in the test's own memory, including ones whose protection cannot change.
#include "runtime/hooks/registry/hook_removal.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "runtime/hooks/patching/hook_chain.hpp"
#include "runtime/hooks/registry/hook_install.hpp"
#include "runtime/hooks/registry/hook_registry.hpp"
#include "runtime/hooks/stubs/stub_memory.hpp"
#include "tests/hooks/code_page.hpp"
#include "tests/hooks/test_threads.hpp"

namespace {

using namespace tw::hooks;
using hooks_test::code_page;

const std::uint8_t original_bytes[8] = {0x48, 0x89, 0x5C, 0x24, 0x08, 0x57, 0x48, 0x83};

void* const function_a = reinterpret_cast<void*>(0x1000A);
void* const function_b = reinterpret_cast<void*>(0x1000B);

code_page& page();

// A stub block taken from the runtime's own allocator near the test's page (a block goes back
// only once its hook was removed and nothing leads into it), so that the patch at a target can be the jmp rel32 to it that removal looks for.
hook_stub& stub_near_page() {
    const auto close_to = reinterpret_cast<std::uintptr_t>(page().at(0));
    tw::checked_lock lock(hook_lock); // the allocator is used under it
    const std::uintptr_t reach = 0x40000000;
    hook_stub* stub = allocate_stub_block(close_to, close_to > reach ? close_to - reach : 0, close_to + reach, true);
    if (stub == nullptr) throw std::runtime_error("no stub block near the test page");
    *stub = hook_stub{};
    return *stub;
}

struct fake_hook {
    hook_stub& stub = stub_near_page();
    callback_table& table = stub.callbacks;
    std::uint8_t* target = nullptr;
    std::uint8_t patch[5] = {};
    static constexpr std::uintptr_t active = 0xD15BA7C4;
    std::uintptr_t exit_path() const { return reinterpret_cast<std::uintptr_t>(stub.exit_path); }
};

code_page& page() {
    static code_page shared;
    return shared;
}

// Places a patched target at page offset and a record for it (callbacks as given).
void insert(fake_hook& hook, std::size_t offset, std::initializer_list<std::pair<void*, std::uintptr_t>> callbacks,
            bool second_slot = false, std::uint8_t* target = nullptr) {
    hook.target = target != nullptr ? target : page().at(offset);
    make_jump(reinterpret_cast<std::uint64_t>(hook.target), reinterpret_cast<std::uint64_t>(&hook.stub), hook.patch);
    if (target == nullptr) {
        std::memcpy(hook.target, original_bytes, sizeof original_bytes);
        std::memcpy(hook.target, hook.patch, sizeof hook.patch);
    }
    hook.stub.dispatch_slot = fake_hook::active;
    hook.stub.second_dispatch_slot = fake_hook::active;
    hook.table.count = 0;
    for (const auto& [function, user_data] : callbacks)
        hook.table.slots[hook.table.count++] = {function, 0, user_data};
    hook_record record;
    record.target = hook.target;
    record.stub = &hook.stub;
    record.patch_length = sizeof hook.patch;
    std::memcpy(record.saved_bytes, original_bytes, sizeof hook.patch);
    record.callbacks = &hook.table;
    record.second_slot = second_slot;
    record.extras = {{1, 2}, {3, 4}};
    tw::checked_lock lock(hook_lock);
    hook_registry.push_back(std::move(record));
}

std::vector<void*> registry_targets() {
    tw::checked_lock lock(hook_lock);
    std::vector<void*> targets;
    for (const hook_record& record : hook_registry) targets.push_back(record.target);
    return targets;
}

bool restored(const fake_hook& hook) { return std::memcmp(hook.target, original_bytes, 5) == 0; }
bool patched(const fake_hook& hook) { return std::memcmp(hook.target, hook.patch, 5) == 0; }

class HookRemoval : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(registry_targets().empty()); }
    void TearDown() override {
        tw::checked_lock lock(hook_lock);
        hook_registry.clear();
    }
};

TEST_F(HookRemoval, TwoCallbacksFirstLeavesThePatchSecondRestores) {
    fake_hook hook;
    insert(hook, 0x100, {{function_a, 1}, {function_b, 2}});
    std::string text = "left over";
    EXPECT_EQ(remove_callback(hook.target, function_a, 1, text), 0);
    EXPECT_EQ(text, "");
    EXPECT_TRUE(patched(hook));
    EXPECT_EQ(hook.table.count, 2u);
    EXPECT_EQ(hook.table.slots[0].function, nullptr);
    EXPECT_EQ(hook.table.slots[1].function, function_b);
    EXPECT_EQ(hook.stub.dispatch_slot, fake_hook::active);

    EXPECT_EQ(remove_callback(hook.target, function_b, 2, text), 0);
    EXPECT_EQ(text, "");
    EXPECT_TRUE(restored(hook));
    EXPECT_EQ(hook.table.count, 0u);
    EXPECT_EQ(hook.stub.dispatch_slot, hook.exit_path());
    EXPECT_EQ(hook.stub.second_dispatch_slot, fake_hook::active); // no second slot
    EXPECT_TRUE(registry_targets().empty());

    EXPECT_EQ(remove_callback(hook.target, function_a, 1, text), 2);
    EXPECT_EQ(text, "no hook at this location");
    EXPECT_EQ(remove_callback(hook.target, function_b, 2, text), 2);
    EXPECT_EQ(text, "no hook at this location");
}

TEST_F(HookRemoval, DuplicatePairsLaterSlotGoesFirst) {
    fake_hook hook;
    insert(hook, 0x140, {{function_a, 7}, {function_a, 7}});
    std::string text;
    EXPECT_EQ(remove_callback(hook.target, function_a, 7, text), 0);
    EXPECT_EQ(hook.table.slots[0].function, function_a);
    EXPECT_EQ(hook.table.slots[1].function, nullptr);
    EXPECT_TRUE(patched(hook));
    EXPECT_EQ(registry_targets().size(), 1u);
    EXPECT_EQ(remove_callback(hook.target, function_a, 7, text), 0);
    EXPECT_EQ(hook.table.slots[0].function, nullptr);
    EXPECT_TRUE(restored(hook));
    EXPECT_TRUE(registry_targets().empty());
}

TEST_F(HookRemoval, CallbackNotHereChangesNothing) {
    fake_hook hook;
    insert(hook, 0x180, {{function_a, 7}});
    std::string text;
    EXPECT_EQ(remove_callback(hook.target, function_a, 8, text), 2);
    EXPECT_EQ(text, "this callback is not here");
    EXPECT_EQ(remove_callback(hook.target, function_b, 7, text), 2);
    EXPECT_EQ(text, "this callback is not here");
    EXPECT_EQ(hook.table.slots[0].function, function_a);
    EXPECT_TRUE(patched(hook));

    fake_hook empty_table;
    insert(empty_table, 0x1C0, {});
    EXPECT_EQ(remove_callback(empty_table.target, function_a, 7, text), 2);
    EXPECT_EQ(text, "this callback is not here");
    EXPECT_EQ(registry_targets().size(), 2u);
}

TEST_F(HookRemoval, NullAndUnknownTargets) {
    std::string text = "x";
    EXPECT_EQ(remove_hook(nullptr, text), 2);
    EXPECT_EQ(text, "invalid target");
    EXPECT_EQ(remove_callback(nullptr, function_a, 0, text), 2);
    EXPECT_EQ(text, "no hook at this location");
    EXPECT_EQ(remove_hook(page().at(0x200), text), 2);
    EXPECT_EQ(text, "no hook at this location");
}

TEST_F(HookRemoval, ProtectionNotChangeableLeavesTheHook) {
    // Reserved, never committed: VirtualProtect refuses it.
    auto* reserved = static_cast<std::uint8_t*>(VirtualAlloc(nullptr, 0x10000, MEM_RESERVE, PAGE_NOACCESS));
    ASSERT_NE(reserved, nullptr);
    fake_hook hook;
    insert(hook, 0, {{function_a, 1}}, true, reserved + 0x10);
    std::string text;
    EXPECT_EQ(remove_hook(hook.target, text), 7);
    EXPECT_EQ(text, "memory protection at the target not changeable");
    EXPECT_EQ(hook.stub.dispatch_slot, fake_hook::active);
    EXPECT_EQ(hook.stub.second_dispatch_slot, fake_hook::active);
    EXPECT_EQ(hook.table.count, 1u);
    EXPECT_EQ(registry_targets(), std::vector<void*>{hook.target});

    // Removing its last callback reaches the same refusal; the slot is nulled all the same.
    EXPECT_EQ(remove_callback(hook.target, function_a, 1, text), 7);
    EXPECT_EQ(text, "memory protection at the target not changeable");

    fake_hook movable;
    insert(movable, 0x240, {{function_a, 1}});
    EXPECT_EQ(remove_all_hooks(0), 1u);
    EXPECT_TRUE(restored(movable));
    EXPECT_EQ(registry_targets(), std::vector<void*>{hook.target});
}

TEST_F(HookRemoval, RetiringTheFirstOfThreeKeepsOrder) {
    fake_hook first, second, third;
    insert(first, 0x280, {{function_a, 1}});
    insert(second, 0x2C0, {{function_a, 2}});
    insert(third, 0x300, {{function_a, 3}});
    std::string text;
    EXPECT_EQ(remove_hook(first.target, text), 0);
    EXPECT_EQ(registry_targets(), (std::vector<void*>{second.target, third.target}));
    tw::checked_lock lock(hook_lock);
    EXPECT_EQ(hook_registry[0].callbacks, &second.table);
    EXPECT_EQ(hook_registry[1].callbacks, &third.table);
    EXPECT_EQ(hook_registry[1].extras.size(), 2u);
    EXPECT_EQ(hook_registry[1].extras[1].relocated, 4u);
}

TEST_F(HookRemoval, SecondSlotIsSwitchedToo) {
    fake_hook hook;
    insert(hook, 0x340, {{function_a, 1}}, true);
    std::string text;
    EXPECT_EQ(remove_hook(hook.target, text), 0);
    EXPECT_EQ(hook.stub.dispatch_slot, hook.exit_path());
    EXPECT_EQ(hook.stub.second_dispatch_slot, hook.exit_path());
}

TEST_F(HookRemoval, RemovalTakesTheRegistryLockAndRefusesARelock) {
    fake_hook hook;
    insert(hook, 0x380, {{function_a, 1}});
    std::string text;
    {
        tw::checked_lock lock(hook_lock);
        try {
            remove_hook(hook.target, text);
            ADD_FAILURE() << "no error for a second lock by the owner";
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code(), std::make_error_code(std::errc::resource_deadlock_would_occur));
        }
        EXPECT_THROW(remove_callback(hook.target, function_a, 1, text), std::system_error);
    }
    EXPECT_TRUE(patched(hook));
    EXPECT_EQ(remove_hook(hook.target, text), 0);
}

// remove_hook turns a null target away before it locks; remove_callback locks first.
TEST_F(HookRemoval, NullTargetOnlyRemoveHookAnswersWithoutTheLock) {
    tw::checked_lock lock(hook_lock);
    std::string text;
    EXPECT_EQ(remove_hook(nullptr, text), 2);
    EXPECT_EQ(text, "invalid target");
    try {
        remove_callback(nullptr, function_a, 0, text);
        ADD_FAILURE() << "remove_callback answered a null target without locking";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::make_error_code(std::errc::resource_deadlock_would_occur));
    }
}

// Restores at 3 and 4 bytes past a word boundary while another thread keeps changing a byte
// of the same word. 3 past: one compare-and-swap, the byte keeps its newest value. 4 past:
// the patch straddles two words and is copied with the other threads stopped, which also
// leaves the neighbour's value alone.
void restore_with_busy_neighbour(std::size_t offset_past_boundary, std::size_t neighbour_offset) {
    const std::size_t base = 0x400;
    // 64-bit counts: the neighbour changes its byte billions of times on a slow run.
    std::atomic<std::int64_t> reverted{0};
    std::atomic<std::int64_t> changes{0};
    std::uint8_t* neighbour_byte = page().at(base + neighbour_offset);
    hooks_test::stopping_threads neighbour;
    neighbour.start([&] {
        std::atomic_ref<std::uint8_t> byte(*neighbour_byte);
        std::uint8_t last = byte.load();
        while (!neighbour.stopping()) {
            if (byte.load() != last) reverted.fetch_add(1);
            byte.store(++last);
            changes.fetch_add(1);
        }
    });
    ASSERT_TRUE(hooks_test::wait_until([&] { return changes.load() > 0; })) << "the neighbour never ran";
    // 3000 restores, and more until the neighbour has changed its byte often meanwhile (on a
    // busy machine it may get little time), up to a deadline.
    const auto deadline = std::chrono::steady_clock::now() + hooks_test::generous_wait;
    std::string text;
    for (int round = 0; round < 3000 || (changes.load() <= 1000 && std::chrono::steady_clock::now() < deadline);
         ++round) {
        fake_hook hook;
        insert(hook, base + offset_past_boundary, {{function_a, 1}});
        ASSERT_EQ(remove_hook(hook.target, text), 0) << text;
        ASSERT_TRUE(restored(hook)) << "round " << round;
    }
    neighbour.stop_and_join();
    EXPECT_EQ(reverted.load(), 0);
    EXPECT_GT(changes.load(), 1000);
}

struct neighbour_case {
    const char* name;
    std::size_t offset_past_boundary;
    std::size_t neighbour_offset;
};

class BusyNeighbour : public HookRemoval, public ::testing::WithParamInterface<neighbour_case> {};

TEST_P(BusyNeighbour, RestoreKeepsTheNeighboursNewestByte) {
    restore_with_busy_neighbour(GetParam().offset_past_boundary, GetParam().neighbour_offset);
}

// A row each, so that CTest runs them side by side: each stops the other threads thousands of
// times.
INSTANTIATE_TEST_SUITE_P(Words, BusyNeighbour,
                         ::testing::Values(neighbour_case{"ThreePastFirstByte", 3, 0},
                                           neighbour_case{"ThreePastSecondByte", 3, 1},
                                           neighbour_case{"FourPastInTheWord", 4, 2},
                                           neighbour_case{"FourPastInTheSecondWordAfterThePatch", 4, 13}),
                         [](const ::testing::TestParamInfo<neighbour_case>& info) { return info.param.name; });

double milliseconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

TEST_F(HookRemoval, EmptyRegistrySleepsTwentyMillisecondsAndDoesNotWait) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(remove_all_hooks(5000), 0u);
    const double elapsed = milliseconds_since(start);
    EXPECT_GE(elapsed, 19.0);
    EXPECT_LT(elapsed, 4000.0); // below the 5000 ms it would wait with a callback in flight
    EXPECT_TRUE(callbacks_idle());
}

// The count a stub's dispatch code keeps in its block, set as its lock inc would set it.
class counted_block {
public:
    counted_block() {
        tw::checked_lock lock(hook_lock);
        const auto close_to = reinterpret_cast<std::uintptr_t>(&callbacks_idle);
        block_ = allocate_stub_block(close_to, close_to - 0x40000000, close_to + 0x40000000, true);
    }
    ~counted_block() {
        if (block_ == nullptr) return;
        set(0);
        tw::checked_lock lock(hook_lock);
        release_stub_block(block_);
    }
    bool held() const { return block_ != nullptr; }
    void set(std::int32_t count) { std::atomic_ref<std::int32_t>(block_->in_flight).store(count); }

private:
    hook_stub* block_ = nullptr;
};

TEST_F(HookRemoval, CallbacksInFlightCountDrivesIdleAndTheWait) {
    counted_block counted;
    ASSERT_TRUE(counted.held());
    counted.set(1);
    EXPECT_FALSE(callbacks_idle());
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(remove_all_hooks(150), 0u);
    double elapsed = milliseconds_since(start);
    // The tick count moves in steps of up to ~16 ms, and the 20 ms sleep and the wait's deadline
    // each may end up to one step early against the steady clock.
    EXPECT_GE(elapsed, 20.0 + 150.0 - 2 * 17.0);
    EXPECT_LT(elapsed, 1500.0);

    counted.set(-1); // not idle, but it ends the wait
    EXPECT_FALSE(callbacks_idle());
    start = std::chrono::steady_clock::now();
    remove_all_hooks(5000);
    EXPECT_LT(milliseconds_since(start), 4000.0);
    counted.set(0);
    EXPECT_TRUE(callbacks_idle());
}

// A real hook whose callback outlasts the wait.
std::atomic<bool> slow_entered{false};
void slow_callback(tw::mod::hook_context*, std::uintptr_t milliseconds) {
    slow_entered = true;
    Sleep(static_cast<DWORD>(milliseconds));
}

TEST_F(HookRemoval, CallbackOutlastingTheWait) {
    // mov [rsp+8],rbx; lea rax,[rcx+1]; ret
    auto* function = page().put(0x800, {0x48, 0x89, 0x5C, 0x24, 0x08, 0x48, 0x8D, 0x41, 0x01, 0xC3});
    std::string text;
    // The callback takes 3 s: far more than the wait, with room for a busy machine.
    ASSERT_EQ(install_hook(function, slow_callback, 3000, text), 0) << text;
    hooks_test::stopping_threads game;
    game.start([&] { reinterpret_cast<std::uint64_t (*)(std::uint64_t)>(function)(1); });
    ASSERT_TRUE(hooks_test::wait_until([] { return slow_entered.load(); })) << "the callback never ran";
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(remove_all_hooks(100), 1u);
    const double elapsed = milliseconds_since(start);
    EXPECT_GE(elapsed, 20.0 + 100.0 - 17.0);
    EXPECT_LT(elapsed, 2500.0);
    EXPECT_FALSE(callbacks_idle());
    EXPECT_EQ(std::memcmp(function, "\x48\x89\x5C\x24\x08", 5), 0);
    game.stop_and_join();
    EXPECT_TRUE(callbacks_idle());
    EXPECT_TRUE(registry_targets().empty());
}

TEST(HookAuxList, ClearDestroysEveryRecord) {
    clear_hook_aux_list(); // empty: only locks and unlocks
    {
        tw::checked_lock lock(hook_aux_lock);
        for (int i = 0; i < 3; ++i) {
            auto record = std::make_unique<hook_aux_record>();
            record->name = std::string(100, static_cast<char>('a' + i)); // not a short string
            record->values.assign(50, 0xABCDEFu);
            hook_aux_list.push_back(std::move(record));
        }
    }
    clear_hook_aux_list();
    {
        tw::checked_lock lock(hook_aux_lock);
        EXPECT_TRUE(hook_aux_list.empty());
    }
    clear_hook_aux_list();
    EXPECT_TRUE(hook_aux_lock.try_lock());
    hook_aux_lock.unlock();
}

} // namespace
