// The native build's module thread: a detached std::thread with an end flag, so that the
// wait can be bounded like the Windows one. There are no modules to keep mapped.
#include "runtime/core/module_thread.hpp"

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace tw {
namespace {

// Owned jointly by the module_thread and the detached thread, so the thread can still set ended
// after the module_thread is destroyed.
struct end_flag {
    std::mutex lock;
    std::condition_variable changed;
    bool ended = false;
};

// The low bit is forced on because an id_ of 0 means no thread: a hash of 6 becomes 7.
std::uint64_t id_number(std::thread::id id) { return static_cast<std::uint64_t>(std::hash<std::thread::id>{}(id)) | 1; }

} // namespace

module_thread::~module_thread() = default;

bool module_thread::start(entry function, void* argument) noexcept {
    // A successful start is final: id_ is not reset when the thread ends, so a second start fails.
    if (function == nullptr || id_ != 0) return false;
    try {
        auto flag = std::make_shared<end_flag>();
        std::thread thread([function, argument, shared = flag] {
            // An exception leaving the thread would call std::terminate; caught here, it still
            // reaches the flag below.
            try {
                function(argument);
            } catch (...) {
            }
            const std::lock_guard<std::mutex> hold(shared->lock);
            shared->ended = true;
            shared->changed.notify_all();
        });
        // Read before detach, which leaves the std::thread with an empty id.
        id_ = id_number(thread.get_id());
        thread.detach();
        state_ = std::move(flag);
    } catch (const std::system_error&) {
        return false;
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

void module_thread::release_handle() noexcept {}

bool module_thread::is_current() const noexcept { return id_ != 0 && id_ == id_number(std::this_thread::get_id()); }

bool module_thread::wait_for_end(std::chrono::milliseconds timeout) noexcept {
    if (id_ == 0 || ended_) return true;
    if (is_current()) return false;
    end_flag* shared = static_cast<end_flag*>(state_.get());
    std::unique_lock<std::mutex> hold(shared->lock);
    // The predicate also catches a thread that ended before this wait began, whose notification is
    // long past.
    if (!shared->changed.wait_for(hold, timeout, [&] { return shared->ended; })) return false;
    ended_ = true;
    return true;
}

} // namespace tw
