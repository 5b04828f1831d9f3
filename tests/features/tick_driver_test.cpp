// Starting and stopping the tick channels in this process: channel 0 through a real hook on a
// per-frame function placed in a fake game image, channel 1 on the background worker.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "runtime/features/feature_teardown.hpp"
#include "runtime/features/tick_channels.hpp"
#include "runtime/features/tick_driver.hpp"
#include "runtime/game/game_interface.hpp"
#include "runtime/hooks/registry/hook_removal.hpp"
#include "tests/features/fake_game.hpp"
#include "tw/features.hpp"

namespace {

using namespace std::chrono_literals;
using namespace tw::features;
using features_test::fake_game;

std::atomic<std::uint64_t> frames{0};

// The game's per-frame function: movabs rax, &frames; lock inc qword [rax]; ret.
void place_frame_function(std::byte* code) {
    const auto counter = reinterpret_cast<std::uintptr_t>(&frames);
    const unsigned char head[2] = {0x48, 0xB8}, tail[5] = {0xF0, 0x48, 0xFF, 0x00, 0xC3};
    std::memcpy(code, head, 2);
    std::memcpy(code + 2, &counter, 8);
    std::memcpy(code + 10, tail, 5);
    FlushInstructionCache(GetCurrentProcess(), code, 15);
}

// The game's thread: runs the per-frame function until stopped.
class game_thread {
public:
    explicit game_thread(std::byte* function)
        : thread_([this, frame = reinterpret_cast<void (*)()>(function)] {
              while (!stop_.load()) {
                  frame();
                  std::this_thread::sleep_for(1ms);
              }
          }) {}
    ~game_thread() {
        stop_ = true;
        thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

struct counter {
    std::atomic<int> runs{0};
    std::atomic<DWORD> thread{0};
};

void count_run(void* p) {
    auto* c = static_cast<counter*>(p);
    c->thread = GetCurrentThreadId();
    c->runs.fetch_add(1);
}

template <typename Condition>
bool wait_for(Condition condition) {
    // A deadline on the clock: on a loaded machine the threads may run late.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!condition() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    return condition();
}

// Runs first: the later test stops the module's background worker.
TEST(TickDriverWithoutGame, ChannelZeroNeedsThePerFrameFunction) {
    std::string error;
    EXPECT_FALSE(start_tick_channels(error));
    EXPECT_EQ(error, "channel 0 not started: the game is not identified yet");
    EXPECT_TRUE(tick_started.load());
    EXPECT_TRUE(tick_channels[1].hooked.load());
    EXPECT_FALSE(tick_channels[0].hooked.load());
    stop_tick_channels();
    EXPECT_FALSE(tick_channels[1].hooked.load());
}

// The channels and the worker are one per process, so this is one test of the whole road.
TEST(TickDriver, StartTicksBothChannelsAndStopDetachesAndDiscards) {
    stop_tick_channels(); // not started: does nothing
    // Before the game is identified a registration would never run: refused, nothing started.
    counter early;
    std::string early_error;
    EXPECT_EQ(tw::mod::add_tick(0, count_run, &early, 1, 0, &early_error), 0u);
    EXPECT_EQ(early_error, "the game is not identified yet");
    EXPECT_FALSE(tick_started.load());
    EXPECT_FALSE(tick_channels[1].hooked.load());

    fake_game game;
    std::byte* frame_function = game.at(tw::game::per_frame_function_rva);
    place_frame_function(frame_function);
    unsigned char original[15];
    std::memcpy(original, frame_function, sizeof original);
    game_thread thread(frame_function);
    ASSERT_TRUE(wait_for([] { return frames.load() > 3; }));

    // The first registration starts both channels; start_ticks afterwards only reports.
    counter on_frames, on_worker, every_third;
    std::string error = "left over";
    EXPECT_NE(tw::mod::add_tick(0, count_run, &on_frames, 1, 0, &error), 0u);
    EXPECT_EQ(error, "");
    EXPECT_TRUE(tick_channels[0].hooked.load());
    EXPECT_TRUE(tick_channels[1].hooked.load());
    EXPECT_NE(tw::mod::add_tick(0, count_run, &every_third, 3), 0u);
    EXPECT_NE(tw::mod::add_tick(1, count_run, &on_worker), 0u);
    EXPECT_EQ(tw::mod::add_tick(2, count_run, &on_worker, 1, 0, &error), 0u);
    EXPECT_EQ(error, "no such tick channel");
    EXPECT_EQ(tw::mod::add_tick(0, nullptr, &on_worker, 1, 0, &error), 0u);
    EXPECT_EQ(error, "no tick function");

    ASSERT_TRUE(tw::mod::start_ticks(&error)) << error;
    EXPECT_TRUE(tw::mod::start_ticks(&error)) << error; // a second start only reports
    EXPECT_TRUE(tick_started.load());
    EXPECT_TRUE(tick_channels[0].hooked.load());
    EXPECT_TRUE(tick_channels[1].hooked.load());
    EXPECT_NE(std::memcmp(original, frame_function, 5), 0) << "the per-frame function is not patched";

    ASSERT_TRUE(wait_for([&] { return on_frames.runs.load() >= 30 && on_worker.runs.load() >= 5; }));
    EXPECT_NE(on_frames.thread.load(), GetCurrentThreadId());
    EXPECT_NE(on_worker.thread.load(), GetCurrentThreadId());
    EXPECT_NE(on_worker.thread.load(), on_frames.thread.load());

    stop_tick_channels();
    EXPECT_FALSE(tick_started.load());
    EXPECT_FALSE(tick_channels[0].hooked.load());
    EXPECT_FALSE(tick_channels[1].hooked.load());
    EXPECT_EQ(std::memcmp(original, frame_function, sizeof original), 0) << "the game's bytes are not back";
    EXPECT_EQ(tw::mod::tick_stats(0).discarded, 2u);
    EXPECT_EQ(tw::mod::tick_stats(1).discarded, 1u);
    EXPECT_TRUE(tick_channels[0].entries.empty());
    EXPECT_TRUE(tick_channels[1].entries.empty());

    // Nothing runs any more; a second stop changes nothing.
    const int frames_runs = on_frames.runs.load(), worker_runs = on_worker.runs.load();
    std::this_thread::sleep_for(100ms);
    EXPECT_LE(on_frames.runs.load(), frames_runs + 1);
    EXPECT_LE(on_worker.runs.load(), worker_runs + 1);
    stop_tick_channels();
    EXPECT_EQ(tw::mod::tick_stats(0).discarded, 2u);
    EXPECT_EQ(tw::mod::tick_stats(1).discarded, 1u);
    const auto stats = tw::mod::tick_stats(0);
    EXPECT_GE(stats.calls, 30u);
    EXPECT_EQ(stats.slow_threshold_ms, 2.0);

    // The statistics setter.
    EXPECT_TRUE(tw::mod::set_tick_slow_threshold(1, 5.0));
    EXPECT_EQ(tw::mod::tick_stats(1).slow_threshold_ms, 5.0);
    EXPECT_FALSE(tw::mod::set_tick_slow_threshold(1, -1.0));
    EXPECT_FALSE(tw::mod::set_tick_slow_threshold(7, 1.0));

    // After shutdown has stopped the worker nothing starts again.
    stop_background_worker();
    EXPECT_FALSE(tw::mod::start_ticks(&error));
    EXPECT_EQ(error, "the tick channels cannot start after shutdown");
    EXPECT_EQ(tw::mod::add_tick(1, count_run, &on_worker, 1, 0, &error), 0u);
    EXPECT_EQ(error, "the tick channels cannot start after shutdown");
    EXPECT_FALSE(tick_started.load());
    EXPECT_FALSE(tick_channels[0].hooked.load());
    EXPECT_EQ(std::memcmp(original, frame_function, sizeof original), 0);
}

} // namespace
