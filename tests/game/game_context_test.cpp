// resolve and base on a game context placed on a chosen load address, for the client build
// (no translation) and the server build (through the embedded translation table), and the
// module's one context from current_game.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "runtime/game/game_context.hpp"
#include "runtime/game/game_mapping.hpp"

namespace tw::game {
namespace {

// resolve only computes addresses: a made-up load address where a game would be.
constexpr std::uintptr_t fake_base = 0x140000000;
void* const base_pointer = reinterpret_cast<void*>(fake_base);

std::uintptr_t address(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

const std::uint32_t sample_rvas[] = {0, 1, 0x20, 0x3D, 0x1020, 0x8DC720, 0xB792A0, 0xCEFE40,
                                     0xD1F7F0, 0xD1F7F1, 0x7FFFFFFF, 0xFFFFFFFF};

TEST(GameContext, BeforeAnyBaseEveryRvaIsNull) {
    game_context context;
    EXPECT_EQ(context.base(), nullptr);
    for (std::uint32_t rva : sample_rvas) EXPECT_EQ(context.resolve(rva), nullptr) << std::hex << rva;
    for (const mapping_entry& e : client_mapping.entries) EXPECT_EQ(context.resolve(e.rva), nullptr);
    // a server flag without a base changes nothing
    context.set_base_for_testing(nullptr, true);
    for (std::uint32_t rva : sample_rvas) EXPECT_EQ(context.resolve(rva), nullptr) << std::hex << rva;
}

TEST(GameContext, ClientBuildAddsTheRvaUnchecked) {
    game_context context;
    context.set_base_for_testing(base_pointer, false);
    EXPECT_EQ(context.base(), base_pointer);
    for (std::uint32_t rva : sample_rvas)
        EXPECT_EQ(address(context.resolve(rva)), fake_base + rva) << std::hex << rva;
}

struct server_case {
    std::uint32_t client;
    std::uint64_t offset; // from the base; UINT64_MAX: null
};
constexpr std::uint64_t none = UINT64_MAX;

TEST(GameContext, ServerBuildTranslates) {
    game_context context;
    context.set_base_for_testing(base_pointer, true);
    EXPECT_EQ(context.base(), base_pointer);
    const server_case cases[] = {
        {0x0, 0x0},          // rva 0 is the base on every build
        {0x20, 0x20},        {0x3D, none},          {0x101F, none},        {0x1020, 0x8B640},
        {0x8DC720, 0x6F4540}, {0xCEFE40, 0xAB24B0}, {0xB792A0, none},      {0xD1F7F0, 0xADF440},
        {0xD1F7F1, none},    {0xFFFFFFFF, none},
    };
    for (const server_case& c : cases) {
        void* const got = context.resolve(c.client);
        if (c.offset == none)
            EXPECT_EQ(got, nullptr) << std::hex << c.client;
        else
            EXPECT_EQ(address(got), fake_base + c.offset) << std::hex << c.client;
    }
}

TEST(GameContext, ServerBuildReachesEveryServerFunction) {
    game_context context;
    context.set_base_for_testing(base_pointer, true);
    for (std::size_t i = 0; i < client_mapping.entries.size(); ++i) {
        const std::uint32_t client_rva = client_mapping.entries[i].rva;
        EXPECT_EQ(address(context.resolve(client_rva)), fake_base + server_mapping.entries[i].rva)
            << client_mapping.entries[i].name;
    }
}

TEST(GameContext, SwitchingBuildsKeepsNothingOfTheOther) {
    game_context context;
    context.set_base_for_testing(base_pointer, true);
    EXPECT_EQ(context.resolve(0xB792A0), nullptr);
    context.set_base_for_testing(base_pointer, false);
    EXPECT_EQ(address(context.resolve(0xB792A0)), fake_base + 0xB792A0);
}

TEST(CurrentGame, OneContextForEveryThreadStartingUnset) {
    constexpr int thread_count = 8;
    std::atomic<int> ready{0};
    std::vector<game_context*> seen(thread_count, nullptr);
    std::vector<std::thread> threads;
    for (int i = 0; i < thread_count; ++i) {
        threads.emplace_back([&, i] {
            ready.fetch_add(1);
            while (ready.load() < thread_count) std::this_thread::yield();
            seen[i] = &current_game();
        });
    }
    for (std::thread& t : threads) t.join();
    game_context& mine = current_game();
    for (game_context* p : seen) EXPECT_EQ(p, &mine);
    // nothing in this program verifies, so the module's context has no base
    EXPECT_EQ(mine.base(), nullptr);
    EXPECT_EQ(mine.resolve(0), nullptr);
    EXPECT_EQ(mine.resolve(0x8DC720), nullptr);
}

} // namespace
} // namespace tw::game
