#pragma once
// The background worker: one extra thread per module with a queue of work, started by the
// first piece of work, and an optional periodic job run at a steady rate between tasks.
#include <chrono>
#include <deque>
#include <functional>
#include <string>

#include "runtime/core/checked_condition.hpp"
#include "runtime/core/checked_mutex.hpp"
#include "runtime/core/module_thread.hpp"

namespace tw::features {

using background_task = std::function<void()>;
using periodic_job = void (*)();

struct background_worker {
    checked_mutex lock;
    checked_condition wake;
    std::deque<background_task> tasks;
    bool stop_requested = false;
    module_thread thread; // holds the module while it runs
    // Run every job_period while set, on the worker's thread, between tasks.
    periodic_job job = nullptr;
    std::chrono::milliseconds job_period{0};
};

// The module's one background worker, created on the first call and never destroyed (a
// thread that outlives the module's clean-up must not find its worker gone).
background_worker& worker_instance();

// Queues a task and starts the worker's thread if it is not running yet. False, with a
// reason, after a stop was requested, for an empty task, or when no thread can be started.
// A task that throws is dropped; the worker goes on.
bool queue_task(background_worker& worker, background_task task, std::string& error_text);
// Sets (or, with null, clears) the periodic job and starts the thread when needed.
bool set_periodic_job(background_worker& worker, periodic_job job, std::chrono::milliseconds period,
                      std::string& error_text);

// Whether a stop was requested: the worker then takes no more work.
bool stop_was_requested(background_worker& worker);

// How long a stop waits for the running task to return.
inline constexpr std::chrono::milliseconds worker_stop_wait{5000};

// Requests the stop, wakes the thread and waits at most wait for it to end. False when it
// still runs then (a task that does not return): it is left to end on its own, and keeps
// the module mapped until it does. Throws std::system_error(resource_deadlock_would_occur)
// on the worker's own thread (no wait).
bool stop_worker(background_worker& worker, std::chrono::milliseconds wait = worker_stop_wait);

} // namespace tw::features
