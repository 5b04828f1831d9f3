#include "runtime/features/background_worker.hpp"

#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

#include "runtime/features/feature_teardown.hpp"

namespace tw::features {
namespace {

using worker_clock = std::chrono::steady_clock;

// Work of a mod must not end the game process: an exception leaving a task is dropped.
template <typename Work>
void run_guarded(Work&& work) noexcept {
    try {
        work();
    } catch (...) {
    }
}

void worker_loop(void* argument) {
    background_worker& w = *static_cast<background_worker*>(argument);
    std::unique_lock<checked_mutex> guard(w.lock);
    worker_clock::time_point next_job = worker_clock::now() + w.job_period;
    while (!w.stop_requested) {
        if (!w.tasks.empty()) {
            background_task task = std::move(w.tasks.front());
            w.tasks.pop_front();
            guard.unlock();
            run_guarded(task);
            task = nullptr; // its captures go before the lock is taken again
            guard.lock();
            continue;
        }
        if (w.job == nullptr) {
            w.wake.wait(guard);
            next_job = worker_clock::now() + w.job_period;
            continue;
        }
        const auto now = worker_clock::now();
        if (now < next_job) {
            w.wake.wait_until(guard, next_job);
            continue;
        }
        const periodic_job job = w.job;
        guard.unlock();
        run_guarded(job);
        guard.lock();
        // A steady rate: the next run is one period after the last planned one, unless the
        // worker fell behind by more than a period.
        next_job += w.job_period;
        if (next_job < now) next_job = now + w.job_period;
    }
}

// With w.lock held.
bool start_thread_locked(background_worker& w, std::string& error_text) {
    if (w.thread.joinable()) return true;
    if (w.thread.start(worker_loop, &w)) return true;
    error_text = "the background worker's thread could not be started";
    return false;
}

template <typename T>
union never_destroyed {
    T value;
    never_destroyed() : value() {}
    ~never_destroyed() {}
};

} // namespace

background_worker& worker_instance() {
    static never_destroyed<background_worker> instance;
    return instance.value;
}

bool queue_task(background_worker& w, background_task task, std::string& error_text) {
    error_text.clear();
    if (!task) {
        error_text = "no task";
        return false;
    }
    checked_lock guard(w.lock);
    if (w.stop_requested) {
        error_text = "the background worker is stopped";
        return false;
    }
    if (!start_thread_locked(w, error_text)) return false;
    w.tasks.push_back(std::move(task));
    w.wake.notify_one();
    return true;
}

bool set_periodic_job(background_worker& w, periodic_job job, std::chrono::milliseconds period,
                      std::string& error_text) {
    error_text.clear();
    if (job != nullptr && period.count() <= 0) {
        error_text = "the period must be positive";
        return false;
    }
    checked_lock guard(w.lock);
    if (w.stop_requested) {
        error_text = "the background worker is stopped";
        return false;
    }
    if (job != nullptr && !start_thread_locked(w, error_text)) return false;
    w.job = job;
    w.job_period = period;
    w.wake.notify_one();
    return true;
}

bool stop_was_requested(background_worker& w) {
    checked_lock guard(w.lock);
    return w.stop_requested;
}

bool stop_worker(background_worker& w, std::chrono::milliseconds wait) {
    {
        checked_lock guard(w.lock);
        w.stop_requested = true;
        w.wake.notify_all();
    }
    // No thread can be started once stop_requested is set, so w.thread is stable from here.
    if (w.thread.is_current())
        throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
    return w.thread.wait_for_end(wait);
}

bool stop_background_worker() { return stop_worker(worker_instance()); }

void release_background_worker() noexcept {
    background_worker& w = worker_instance();
    // A thread not joined may still use the worker: then it is kept as it is.
    if (w.thread.joinable()) return;
    // A fresh one holds no handle; it refuses work, should a static destructor run after
    // this still ask for some.
    std::destroy_at(&w);
    std::construct_at(&w);
    w.stop_requested = true;
}

} // namespace tw::features
