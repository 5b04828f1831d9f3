// The dispatch of a tick channel: which entries run on which tick, in which order, what a
// callback may change under a running dispatch, and the timing statistics.
#include "runtime/features/tick_channels.hpp"
#include "runtime/features/tick_clock.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using tw::features::add_tick_entry;
using tw::features::dispatch;
using tw::features::remove_tick_entry;
using tw::features::tick_channel;
using tw::features::tick_entry;

// Records on which tick (1-based) and in which order callbacks ran.
struct run_log {
    // run_ticks raises this before it dispatches, so the first tick is 1 and a callback logs the
    // tick it runs in.
    int tick = 0;
    std::vector<std::pair<int, int>> runs; // (tick, tag)
};

// What record_run gets as its user data. The channel keeps a bare pointer to it, so it must live
// as long as its entry can run.
struct tagged {
    run_log* log;
    int tag;
};

void record_run(void* user_data) {
    auto* t = static_cast<tagged*>(user_data);
    t->log->runs.emplace_back(t->log->tick, t->tag);
}

std::vector<int> ticks_of(const run_log& log, int tag) {
    std::vector<int> ticks;
    for (const auto& [tick, t] : log.runs)
        if (t == tag) ticks.push_back(tick);
    return ticks;
}

void run_ticks(tick_channel& channel, run_log& log, int count,
               tw::features::tick_failure_report report = nullptr) {
    for (int i = 0; i < count; ++i) {
        ++log.tick;
        dispatch(channel, report);
    }
}

// Takes the channel's lock, so the caller must not hold it. Callbacks may call this, because a
// dispatch does not hold the lock while it runs them.
bool registered(tick_channel& channel, std::uint64_t id) {
    tw::checked_lock guard(channel.lock);
    return std::any_of(channel.entries.begin(), channel.entries.end(),
                       [id](const tick_entry& e) { return e.id == id; });
}

// The first run comes on tick countdown + 1 and the next ones follow period ticks apart. Period 4
// with countdown 1 gives 2, 6, 10. A period of 0 means a single run, so countdown 3 gives tick 4
// alone.
struct schedule_case {
    std::uint32_t period;
    std::uint32_t countdown;
    std::vector<int> expected_ticks; // within ticks 1 to 10
};

class TickSchedule : public ::testing::TestWithParam<schedule_case> {};

TEST_P(TickSchedule, RunsOnExpectedTicks) {
    const schedule_case& c = GetParam();
    tick_channel channel;
    run_log log;
    tagged me{&log, 1};
    const std::uint64_t id = add_tick_entry(channel, record_run, &me, c.period, c.countdown);
    ASSERT_NE(id, 0u);
    run_ticks(channel, log, 10);
    EXPECT_EQ(ticks_of(log, 1), c.expected_ticks);
    EXPECT_EQ(channel.calls, c.expected_ticks.size());
    // A periodic entry stays registered after its runs; an entry with period 0 is gone.
    EXPECT_EQ(registered(channel, id), c.period != 0);
}

INSTANTIATE_TEST_SUITE_P(
    PeriodAndCountdown, TickSchedule,
    ::testing::Values(schedule_case{1, 0, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
                      schedule_case{3, 0, {1, 4, 7, 10}},
                      schedule_case{1, 2, {3, 4, 5, 6, 7, 8, 9, 10}},
                      schedule_case{4, 1, {2, 6, 10}},
                      schedule_case{0, 0, {1}},
                      schedule_case{0, 3, {4}}));

TEST(TickDispatch, IdsStartAboveZeroAndAreNeverReused) {
    tick_channel a, b;
    // The log pointer may be null because nothing is dispatched in this test.
    tagged none{nullptr, 0};
    const auto first = add_tick_entry(a, record_run, &none, 1, 0);
    const auto second = add_tick_entry(b, record_run, &none, 1, 0);
    ASSERT_TRUE(remove_tick_entry(a, first));
    const auto third = add_tick_entry(a, record_run, &none, 1, 0);
    // Both channels draw from one sequence of ids, and removing an entry does not free its id. An
    // id of 0 is returned for a null callback, so it can stand for "no entry".
    EXPECT_GE(first, 1u);
    EXPECT_GT(second, first);
    EXPECT_GT(third, second);
    EXPECT_EQ(add_tick_entry(a, nullptr, &none, 1, 0), 0u);
    EXPECT_FALSE(remove_tick_entry(a, first));
    EXPECT_FALSE(remove_tick_entry(a, second)); // registered on the other channel
}

struct one_shot_probe {
    tick_channel* channel;
    std::uint64_t id = 0;
    int runs = 0;
    // Starts as true, so the test also fails if the callback does not run and set it.
    bool registered_while_running = true;
};

TEST(TickDispatch, OneShotIsGoneFromEntriesBeforeItRuns) {
    tick_channel channel;
    one_shot_probe probe{&channel};
    probe.id = add_tick_entry(
        channel,
        [](void* p) {
            auto* probe = static_cast<one_shot_probe*>(p);
            ++probe->runs;
            probe->registered_while_running = registered(*probe->channel, probe->id);
        },
        &probe, 0, 0);
    dispatch(channel);
    dispatch(channel);
    EXPECT_EQ(probe.runs, 1);
    EXPECT_FALSE(probe.registered_while_running);
    EXPECT_TRUE(channel.entries.empty());
}

// A victim of 0 means that the callback removes nothing.
struct unregistering {
    tagged tag;
    tick_channel* channel;
    std::uint64_t victim = 0;
};

TEST(TickDispatch, EntryUnregisteredByEarlierCallbackDoesNotRunInThatTick) {
    tick_channel channel;
    run_log log;
    unregistering first{{&log, 1}, &channel};
    tagged second{&log, 2}, third{&log, 3};
    add_tick_entry(
        channel,
        [](void* p) {
            auto* u = static_cast<unregistering*>(p);
            record_run(&u->tag);
            if (u->victim != 0) remove_tick_entry(*u->channel, u->victim);
        },
        &first, 1, 0);
    add_tick_entry(channel, record_run, &second, 1, 0);
    // The id is known once the entry has been added, so the first callback gets its victim here,
    // before the first tick.
    first.victim = add_tick_entry(channel, record_run, &third, 1, 0);

    run_ticks(channel, log, 1);
    EXPECT_EQ(log.runs, (std::vector<std::pair<int, int>>{{1, 1}, {1, 2}}));
    // All three entries were due, but the dispatch checks that a periodic entry is still
    // registered before it runs it. The removed one neither runs nor counts as a call.
    EXPECT_EQ(channel.calls, 2u);
    first.victim = 0;
    run_ticks(channel, log, 1);
    EXPECT_EQ(ticks_of(log, 1), (std::vector<int>{1, 2}));
    EXPECT_EQ(ticks_of(log, 2), (std::vector<int>{1, 2}));
    EXPECT_TRUE(ticks_of(log, 3).empty());
}

struct emptying {
    tagged tag;
    tick_channel* channel;
};

TEST(TickDispatch, DueOneShotRunsAfterEarlierCallbackEmptiedEntries) {
    tick_channel channel;
    run_log log;
    emptying first{{&log, 1}, &channel};
    tagged periodic{&log, 2}, once{&log, 3};
    add_tick_entry(
        channel,
        [](void* p) {
            auto* e = static_cast<emptying*>(p);
            record_run(&e->tag);
            // Emptying the channel cancels the periodic entry that was still to run in this tick.
            // The one-shot had already been taken out of entries when it came due, so this cannot
            // reach it and it still runs.
            tw::features::discard_tick_entries(*e->channel);
        },
        &first, 1, 0);
    add_tick_entry(channel, record_run, &periodic, 1, 0);
    add_tick_entry(channel, record_run, &once, 0, 0);

    run_ticks(channel, log, 2);
    EXPECT_EQ(log.runs, (std::vector<std::pair<int, int>>{{1, 1}, {1, 3}}));
    EXPECT_EQ(channel.discarded, 2u); // the first and the periodic entry; the one-shot was out
    EXPECT_EQ(channel.calls, 2u);
}

struct registering {
    tick_channel* channel;
    tagged added;
    int runs = 0;
};

TEST(TickDispatch, CallbackMayRegisterOnItsOwnChannelForLaterTicks) {
    tick_channel channel;
    run_log log;
    registering r{&channel, {&log, 2}};
    add_tick_entry(
        channel,
        [](void* p) {
            auto* r = static_cast<registering*>(p);
            // The dispatch has picked its entries before callbacks run, so one added during tick 1
            // runs from tick 2 on. The counter makes sure it is added just once.
            if (r->runs++ == 0) add_tick_entry(*r->channel, record_run, &r->added, 1, 0);
        },
        &r, 1, 0);
    run_ticks(channel, log, 3);
    EXPECT_EQ(ticks_of(log, 2), (std::vector<int>{2, 3}));
}

struct retargeting {
    tick_channel* channel;
    tagged replacement;
};

TEST(TickDispatch, ChangeToRegisteredEntryAfterTheWalkWaitsForTheNextTick) {
    tick_channel channel;
    run_log log;
    retargeting first{&channel, {&log, 9}};
    tagged second{&log, 2};
    add_tick_entry(
        channel,
        [](void* p) {
            auto* r = static_cast<retargeting*>(p);
            tw::checked_lock guard(r->channel->lock);
            // The dispatch works from what it copied while walking the entries. In tick 1 the
            // second entry therefore still runs with its old user data and logs tag 2; tag 9 shows
            // up in tick 2.
            r->channel->entries[1].user_data = &r->replacement;
        },
        &first, 1, 0);
    add_tick_entry(channel, record_run, &second, 1, 0);
    run_ticks(channel, log, 2);
    EXPECT_EQ(log.runs, (std::vector<std::pair<int, int>>{{1, 2}, {2, 9}}));
}

struct user_data_probe {
    tick_channel* channel;
    std::uintptr_t seen = 0;
};

TEST(TickDispatch, CurrentUserDataIsSetOnlyWhileTheCallbackRuns) {
    tick_channel channel;
    user_data_probe probe{&channel};
    add_tick_entry(
        channel,
        [](void* p) {
            auto* probe = static_cast<user_data_probe*>(p);
            // While a callback runs, the channel publishes the address of its user data; the
            // dispatch sets it back to 0 afterwards.
            probe->seen = probe->channel->current_user_data.load();
        },
        &probe, 1, 0);
    dispatch(channel);
    EXPECT_EQ(probe.seen, reinterpret_cast<std::uintptr_t>(&probe));
    EXPECT_EQ(channel.current_user_data.load(), 0u);
}

// What the report saw: one (id, text) per call (guarded: a faulty dispatch could report twice
// from two threads at once).
std::mutex reports_lock;
// Shared by the tests that use record_report, so each of them clears it before its first dispatch.
std::vector<std::pair<std::uint64_t, std::string>> reports;
void record_report(std::uint64_t id, const char* what) noexcept {
    std::lock_guard<std::mutex> hold(reports_lock);
    reports.emplace_back(id, what);
}

struct throw_case {
    const char* name;
    std::uint32_t period;
    void (*callback)(void*);
    // The text the report should receive: the exception's own message for a std::exception, a
    // fixed one for anything else.
    const char* what;
};

class TickDispatchThrow : public ::testing::TestWithParam<throw_case> {};

// A callback that throws is reported once and unregistered; the rest of the tick and every
// later tick run; the statistics count its run and current_user_data is back to 0.
TEST_P(TickDispatchThrow, ThrowingCallbackIsDroppedOnceAndTheOthersGoOn) {
    const throw_case& c = GetParam();
    reports.clear();
    tick_channel channel;
    run_log log;
    // The throwing entry is registered between two ordinary ones, so the test covers a neighbour
    // that runs before the failure and one that runs after it.
    tagged thrower{&log, 1}, before{&log, 0}, after{&log, 2};
    add_tick_entry(channel, record_run, &before, 1, 0);
    const std::uint64_t id = add_tick_entry(channel, c.callback, &thrower, c.period, 0);
    add_tick_entry(channel, record_run, &after, 1, 0);
    ASSERT_NO_THROW(run_ticks(channel, log, 3, record_report));
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].first, id);
    EXPECT_EQ(reports[0].second, c.what);
    EXPECT_FALSE(registered(channel, id));
    EXPECT_EQ(ticks_of(log, 0), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(ticks_of(log, 2), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(channel.calls, 7u); // 3 + 3 and the one failing run
    EXPECT_EQ(channel.current_user_data.load(), 0u);
    // The exception must not leave the lock held, or the next use of the channel from this thread
    // would throw.
    EXPECT_FALSE(channel.lock.held_by_caller());
}

INSTANTIATE_TEST_SUITE_P(
    Callbacks, TickDispatchThrow,
    ::testing::Values(
        throw_case{"std_exception_periodic", 1, [](void*) { throw std::runtime_error("callback failed"); },
                   "callback failed"},
        throw_case{"int_periodic", 1, [](void*) { throw 7; }, "unknown exception"},
        throw_case{"std_exception_once", 0, [](void*) { throw std::logic_error("once failed"); }, "once failed"}),
    [](const ::testing::TestParamInfo<throw_case>& info) { return std::string(info.param.name); });

// Without a report the failing callback is still dropped.
TEST(TickDispatch, ThrowingCallbackWithoutReportIsDropped) {
    tick_channel channel;
    const std::uint64_t id = add_tick_entry(channel, [](void*) { throw 1; }, nullptr, 1, 0);
    ASSERT_NO_THROW(dispatch(channel));
    EXPECT_FALSE(registered(channel, id));
}

// Two threads dispatching the same channel whose callback throws on both at once: one report.
TEST(TickDispatch, CallbackThrowingOnTwoThreadsAtOnceIsReportedOnce) {
    reports.clear();
    tick_channel channel;
    std::atomic<int> inside{0};
    const std::uint64_t id = add_tick_entry(
        channel,
        [](void* p) {
            auto* inside = static_cast<std::atomic<int>*>(p);
            inside->fetch_add(1);
            // The deadline keeps the test from hanging if the other thread does not get into the
            // callback. The thread that waited then throws alone.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (inside->load() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
            throw std::runtime_error("both");
        },
        &inside, 1, 1); // countdown 1: both threads take it as due on their second pass
    // A first pass on each thread counts the entry down once; the threads then meet inside it.
    std::thread a([&] { dispatch(channel, record_report); dispatch(channel, record_report); });
    std::thread b([&] { dispatch(channel, record_report); dispatch(channel, record_report); });
    a.join();
    b.join();
    EXPECT_FALSE(registered(channel, id));
    // Not 2, because the threads need not overlap: one may finish before the other starts. The
    // entry must be reported exactly once in either case.
    EXPECT_GE(inside.load(), 1);
    EXPECT_EQ(reports.size(), 1u);
}

// Timing with a scripted counter: each read returns the next value.
std::vector<std::int64_t> script;
std::size_t script_at = 0;
// A read past the end of the script gives 0 and does not raise script_at.
std::int64_t scripted_counter() noexcept { return script_at < script.size() ? script[script_at++] : 0; }

struct threshold_change {
    tick_channel* channel;
};

TEST(TickTiming, ExactlyThresholdIsNotSlowAndJustAboveIs) {
    const std::int64_t f = tw::features::performance_frequency();
    ASSERT_EQ(f % 1'000'000, 0) << "the counts below need a frequency in whole MHz";
    // Counts for 2 ms and for 2.001 ms. At 10 MHz these are 20,000 and 20,010. The divisions are
    // exact because the frequency is a whole number of MHz, as checked above.
    const std::int64_t two_ms = f / 500, two_ms_and_a_microsecond = f / 1'000'000 * 2001;
    ASSERT_EQ(tw::features::now_ms(two_ms) - tw::features::now_ms(0), 2.0);

    tick_channel channel;
    threshold_change change{&channel};
    // The first callback raises the threshold; the dispatch keeps the one it read first.
    add_tick_entry(
        channel,
        [](void* p) {
            auto* c = static_cast<threshold_change*>(p);
            tw::checked_lock guard(c->channel->lock);
            c->channel->slow_threshold_ms = 100.0;
        },
        &change, 1, 0);
    add_tick_entry(channel, [](void*) {}, nullptr, 1, 0);

    // Each callback takes two reads, one before and one after it. The first run lasts exactly 2 ms
    // and is not slow; the second, from 1000 on, lasts 2.001 ms and is. Its start differs from the
    // first one's end, so the pairs cannot be mixed up unnoticed.
    script = {0, two_ms, 1000, 1000 + two_ms_and_a_microsecond};
    script_at = 0;
    tw::features::set_performance_counter_for_testing(scripted_counter);
    dispatch(channel);
    // Null brings the real counter back. This happens before the checks, so a failing one cannot
    // leave the scripted counter in place for later tests.
    tw::features::set_performance_counter_for_testing(nullptr);

    EXPECT_EQ(script_at, 4u);
    EXPECT_EQ(channel.calls, 2u);
    EXPECT_EQ(channel.slow_calls, 1u);
    EXPECT_NEAR(channel.max_ms, 2.001, 1e-9);
    EXPECT_GT(channel.max_ms, 2.0);

    // The next dispatch uses the raised threshold.
    script = {0, two_ms_and_a_microsecond, 0, two_ms_and_a_microsecond};
    script_at = 0;
    tw::features::set_performance_counter_for_testing(scripted_counter);
    dispatch(channel);
    tw::features::set_performance_counter_for_testing(nullptr);
    EXPECT_EQ(channel.calls, 4u);
    // Both runs again last 2.001 ms but are now measured against 100 ms, so the number of slow
    // calls stays at 1.
    EXPECT_EQ(channel.slow_calls, 1u);
}

TEST(TickTiming, RealCounterMeasuresASleepingCallback) {
    tick_channel channel;
    add_tick_entry(
        channel, [](void*) { std::this_thread::sleep_for(std::chrono::milliseconds(5)); }, nullptr, 1, 0);
    dispatch(channel);
    EXPECT_EQ(channel.calls, 1u);
    EXPECT_EQ(channel.slow_calls, 1u);
    // The bound is a little under the 5 ms of sleep, to leave room for timer granularity. It is
    // still well above the 2 ms threshold, so the run counts as slow.
    EXPECT_GE(channel.max_ms, 4.0);
}

TEST(TickDispatch, AnyChannelNumberButOneSelectsChannelZero) {
    using tw::features::dispatch_tick;
    using tw::features::tick_channels;
    int runs[2] = {0, 0};
    const auto id0 = add_tick_entry(tick_channels[0], [](void* p) { ++*static_cast<int*>(p); }, &runs[0], 1, 0);
    const auto id1 = add_tick_entry(tick_channels[1], [](void* p) { ++*static_cast<int*>(p); }, &runs[1], 1, 0);
    dispatch_tick(5);
    EXPECT_EQ(runs[0], 1);
    EXPECT_EQ(runs[1], 0);
    dispatch_tick(-1);
    dispatch_tick(0);
    // The numbers 5, -1 and 0 each ran channel 0 once.
    EXPECT_EQ(runs[0], 3);
    dispatch_tick(1);
    EXPECT_EQ(runs[0], 3);
    EXPECT_EQ(runs[1], 1);
    // These channels are global and the entries point at the local array runs, so they must be
    // removed before the test returns.
    remove_tick_entry(tick_channels[0], id0);
    remove_tick_entry(tick_channels[1], id1);
}

TEST(TickDispatch, RegistrationsRaceWithDispatchWithoutLosingRuns) {
    tick_channel channel;
    std::atomic<long> runs{0};
    std::atomic<bool> done{false};
    std::thread ticker([&] {
        while (!done.load()) dispatch(channel);
        // One more dispatch after done is seen: one-shots added after the loop's last pass would
        // otherwise not run.
        dispatch(channel);
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < 3; ++t)
        writers.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                const auto id = add_tick_entry(
                    channel, [](void* p) { static_cast<std::atomic<long>*>(p)->fetch_add(1); }, &runs, 1, 0);
                // Removes the entries with an even i, which leaves 1000 of the 2000 for each
                // writer. A removed entry may have run before that, so the total number of runs
                // depends on timing.
                if (i % 2 == 0) remove_tick_entry(channel, id);
            }
            // One-shots always run once, whatever the timing.
            for (int i = 0; i < 100; ++i)
                add_tick_entry(channel, [](void* p) { static_cast<std::atomic<long>*>(p)->fetch_add(1); }, &runs, 0, 0);
        });
    // The writers are joined before done is set, so the ticker's last dispatch sees everything
    // they registered.
    for (auto& w : writers) w.join();
    done = true;
    ticker.join();
    tw::checked_lock guard(channel.lock);
    // The callbacks' own count must match the channel's, whatever the interleaving. The lower
    // bound of 300 below comes from the 3 x 100 one-shots.
    EXPECT_EQ(static_cast<std::uint64_t>(runs.load()), channel.calls);
    EXPECT_EQ(channel.entries.size(), 3u * 1000u); // the periodic ones kept
    EXPECT_GE(channel.calls, 300u);
}

} // namespace
