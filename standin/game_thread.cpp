/*
 * Runs the frame function on a thread of its own and judges its progress by the game's frame
 * counter, which the frame itself must advance. start returns once that counter is nonzero,
 * runs_frames once it has moved again, and both give up at a deadline. The counter and result must
 * outlive the thread.
 */
#include "standin/game_thread.hpp"

#include <windows.h>

#include <chrono>
#include <system_error>

namespace tw::standin {

bool game_thread::start(frame_function frame, const volatile std::uint64_t* frame_counter,
                        volatile std::uint64_t* frame_result, unsigned wait_ms) {
    // A thread that has ended but was not joined still blocks a new start until stop() is called.
    if (thread_.joinable() || frame == nullptr || frame_result == nullptr) return false;
    stop_requested_.store(false);
    frame_counter_ = frame_counter;
    try {
        thread_ = std::thread([this, frame, frame_result] {
            id_.store(GetCurrentThreadId());
            while (!stop_requested_.load(std::memory_order_relaxed)) {
                *frame_result = frame();
                Sleep(1);
            }
        });
    } catch (const std::system_error&) {
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    while (*frame_counter == 0) {
        // The thread keeps running after this timeout; stop() or the destructor still has to join
        // it.
        if (std::chrono::steady_clock::now() >= deadline) return false;
        Sleep(1);
    }
    return true;
}

bool game_thread::runs_frames(unsigned wait_ms) const {
    const HANDLE thread = OpenThread(SYNCHRONIZE, FALSE, id_.load());
    if (thread == nullptr) return false;
    // A thread that has ended is signalled; one that lives must also get on with its frames.
    const bool ended = WaitForSingleObject(thread, 0) == WAIT_OBJECT_0;
    CloseHandle(thread);
    if (ended || frame_counter_ == nullptr) return false;
    const std::uint64_t first = *frame_counter_;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    while (*frame_counter_ == first) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        Sleep(1);
    }
    return true;
}

void game_thread::stop() {
    stop_requested_.store(true);
    // The join has no time limit, so a frame that never returns blocks here.
    if (thread_.joinable()) thread_.join();
}

} // namespace tw::standin
