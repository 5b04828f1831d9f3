// The background worker: its thread, its queue, its periodic job and its stop.
#include "runtime/features/background_worker.hpp"
#include "runtime/features/feature_teardown.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using tw::features::background_worker;
using tw::features::queue_task;
using tw::features::stop_worker;

// The module's own worker is one per process: this is the only test that touches it.
TEST(ModuleWorker, StopWithoutUseCreatesItAndReturnsWithoutJoin) {
    // Stopping comes first on purpose: worker_instance() is fetched only afterwards, so the stop
    // itself has to cope with a worker nobody has used. Any earlier task would have started the
    // thread and the join-free path would go untested.
    tw::features::stop_background_worker();
    background_worker& w = tw::features::worker_instance();
    EXPECT_EQ(&w, &tw::features::worker_instance());
    {
        // The flag is read under the worker's own lock, the one the struct carries for its shared
        // state, and the scope releases it before queue_task is called.
        tw::checked_lock guard(w.lock);
        EXPECT_TRUE(w.stop_requested);
    }
    EXPECT_FALSE(w.thread.joinable());
    std::string error;
    // A stopped worker refuses tasks for good, and the refusal has to come before the thread is
    // started; the joinable check below would otherwise find a thread nobody joins.
    EXPECT_FALSE(queue_task(w, [] {}, error));
    EXPECT_EQ(error, "the background worker is stopped");
    EXPECT_FALSE(w.thread.joinable()); // no thread was started for it
    tw::features::stop_background_worker();          // a second stop does nothing more
}

TEST(BackgroundWorker, BlockedWorkerIsWokenAndJoined) {
    background_worker w;
    std::promise<std::thread::id> ran_on;
    std::string error;
    // The thread starts with the first accepted task. The task hands its thread id over through
    // the promise, so the test waits for the result with a limit instead of hanging if the task
    // never runs.
    ASSERT_TRUE(queue_task(w, [&] { ran_on.set_value(std::this_thread::get_id()); }, error)) << error;
    auto id = ran_on.get_future();
    ASSERT_EQ(id.wait_for(10s), std::future_status::ready);
    EXPECT_NE(id.get(), std::this_thread::get_id());
    // Without the pause the stop could reach the worker before it went to sleep, and the wake-up
    // would not be exercised.
    std::this_thread::sleep_for(50ms); // the worker is waiting on wake by now
    ASSERT_TRUE(w.thread.joinable());
    EXPECT_TRUE(stop_worker(w));
    EXPECT_FALSE(w.thread.joinable());
    EXPECT_TRUE(w.stop_requested);
}

TEST(BackgroundWorker, StopOnItsOwnThreadRaisesDeadlockAndDoesNotJoin) {
    background_worker w;
    std::promise<std::error_code> code;
    std::promise<bool> still_joinable;
    std::string error;
    ASSERT_TRUE(queue_task(
        w,
        [&] {
            // A thread that joins itself gets resource_deadlock_would_occur from
            // std::thread::join. Catching it here carries the code to the test thread; the
            // set_value({}) path delivers an empty code, so a stop that returns normally fails the
            // comparison.
            try {
                stop_worker(w);
                code.set_value({});
            } catch (const std::system_error& e) {
                code.set_value(e.code());
            }
            still_joinable.set_value(w.thread.joinable());
        },
        error));
    auto result = code.get_future();
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(result.get(), std::make_error_code(std::errc::resource_deadlock_would_occur));
    EXPECT_TRUE(still_joinable.get_future().get());
    // The failed stop left the thread joinable, so a second stop from another thread can still
    // complete the join.
    EXPECT_TRUE(stop_worker(w)); // the launcher's thread waits for it
    EXPECT_FALSE(w.thread.joinable());
}

TEST(BackgroundWorker, TasksRunInOrderOnOneThreadAndAThrowingTaskIsDropped) {
    background_worker w;
    std::vector<int> order;
    std::vector<std::thread::id> threads;
    std::promise<void> last;
    std::string error;
    for (int i = 0; i < 5; ++i) {
        // i is captured by value because the loop moves on before the task runs. The push comes
        // before the throw, so 2 still appears in order, and 3 and 4 show that the worker survived
        // the exception.
        ASSERT_TRUE(queue_task(w, [&, i] {
            order.push_back(i);
            threads.push_back(std::this_thread::get_id());
            if (i == 2) throw std::runtime_error("task failed");
        }, error));
    }
    // Tasks run in queue order, so once this one has run the five before it are finished.
    ASSERT_TRUE(queue_task(w, [&] { last.set_value(); }, error));
    ASSERT_EQ(last.get_future().wait_for(10s), std::future_status::ready);
    // The join makes it sound to read both vectors without a lock.
    stop_worker(w);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    for (const auto& id : threads) EXPECT_EQ(id, threads.front());
    EXPECT_FALSE(queue_task(w, nullptr, error));
}

TEST(BackgroundWorker, EmptyTaskIsRefusedWithoutStartingTheThread) {
    background_worker w;
    std::string error;
    EXPECT_FALSE(queue_task(w, nullptr, error));
    EXPECT_EQ(error, "no task");
    EXPECT_FALSE(w.thread.joinable());
    stop_worker(w);
}

// Atomic because the job counts on the worker's thread while the test reads and resets it.
std::atomic<int> job_runs{0};
void count_job() { job_runs.fetch_add(1); }

TEST(BackgroundWorker, PeriodicJobRunsAtItsRateBetweenTasksUntilCleared) {
    background_worker w;
    std::string error;
    job_runs = 0;
    const auto set_at = std::chrono::steady_clock::now();
    ASSERT_TRUE(tw::features::set_periodic_job(w, count_job, 10ms, error)) << error;
    std::this_thread::sleep_for(300ms);
    // With the job still set, an ordinary task must get its turn too.
    std::promise<void> task_ran;
    ASSERT_TRUE(queue_task(w, [&] { task_ran.set_value(); }, error));
    ASSERT_EQ(task_ran.get_future().wait_for(10s), std::future_status::ready);
    // The count is taken before the clock and set_at before the job is set, so elapsed covers
    // every counted run. For 300 ms the upper bound is 300 / 10 + 2 = 32.
    const int runs = job_runs.load();
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - set_at);
    // About 30 runs on a quiet machine. A loaded one stretches the sleep, so the upper bound is
    // the rate over the time that really passed: never more often than once a period.
    EXPECT_GE(runs, 3);
    EXPECT_LE(runs, elapsed.count() / 10 + 2) << elapsed.count() << " ms";
    // A null job clears the current one, and then a period of 0 is accepted; with a real job the
    // same period is refused below.
    ASSERT_TRUE(tw::features::set_periodic_job(w, nullptr, 0ms, error));
    const int after_clear = job_runs.load();
    std::this_thread::sleep_for(100ms);
    EXPECT_LE(job_runs.load(), after_clear + 1); // at most a run already under way
    EXPECT_FALSE(tw::features::set_periodic_job(w, count_job, 0ms, error));
    EXPECT_EQ(error, "the period must be positive");
    stop_worker(w);
    // The period is valid this time, so the refusal comes from the stop.
    EXPECT_FALSE(tw::features::set_periodic_job(w, count_job, 10ms, error));
}

TEST(BackgroundWorker, StopOfATaskThatDoesNotReturnGivesUpAfterItsWaitAndTheThreadEndsLater) {
    background_worker w;
    std::promise<void> started;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> second_ran{false};
    std::string error;
    // This task ignores the stop and holds the worker until release is set. It keeps its own copy
    // of the shared future, but started is captured by reference, so the thread has to be joined
    // before the test returns.
    ASSERT_TRUE(queue_task(w, [&, released] {
        started.set_value();
        released.wait();
    }, error));
    ASSERT_TRUE(queue_task(w, [&] { second_ran = true; }, error));
    ASSERT_EQ(started.get_future().wait_for(10s), std::future_status::ready);
    const auto before = std::chrono::steady_clock::now();
    // The wait runs out and the stop reports false without joining or detaching, which leaves the
    // thread for a later stop. The lower bound of 250 ms allows some slack under the 300 ms asked
    // for.
    EXPECT_FALSE(stop_worker(w, 300ms));
    const auto waited = std::chrono::steady_clock::now() - before;
    EXPECT_GE(waited, 250ms);
    EXPECT_LT(waited, 30s);
    EXPECT_TRUE(w.thread.joinable());
    // The release has to precede the second stop, which would otherwise spend its 30 s waiting for
    // the same blocked task.
    release.set_value();
    EXPECT_TRUE(stop_worker(w, 30s)); // the task returned: the worker ends without the queued task
    EXPECT_FALSE(second_ran);
    EXPECT_FALSE(w.thread.joinable());
}

} // namespace
