#pragma once
// Threads and waits for tests that run code on several threads. Waits end by a deadline on the
// clock, never by counting passes, so a busy machine only makes them slower. Threads are
// stopped and joined on every way out of a test: a failed ASSERT returns early, and a
// std::thread still joinable when destroyed would end the whole process with terminate.
#include <atomic>
#include <chrono>
#include <thread>
#include <utility>
#include <vector>

namespace hooks_test {

// Long enough for a loaded machine; a passing test never waits this long.
inline constexpr std::chrono::milliseconds generous_wait{30000};

// Polls condition until it holds or timeout has passed. Returns condition's last answer.
template <class Condition>
bool wait_until(Condition condition, std::chrono::milliseconds timeout = generous_wait) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (unsigned pass = 1;; ++pass) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return condition();
        // Mostly yield, so a fast condition is seen soon; sleep now and then to let others run.
        if (pass % 64 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        else std::this_thread::yield();
    }
}

// Threads that run until stopping() turns true. The destructor sets it and joins them: declare
// the object after everything its threads use, so it is destroyed first.
class stopping_threads {
public:
    stopping_threads() = default;
    stopping_threads(const stopping_threads&) = delete;
    stopping_threads& operator=(const stopping_threads&) = delete;
    ~stopping_threads() { stop_and_join(); }

    template <class Body>
    void start(Body body) {
        threads_.emplace_back(std::move(body));
    }
    bool stopping() const noexcept { return stop_.load(std::memory_order_relaxed); }
    void stop_and_join() {
        stop_ = true;
        for (std::thread& thread : threads_)
            if (thread.joinable()) thread.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

} // namespace hooks_test
