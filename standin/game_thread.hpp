#pragma once
// The game's own thread: runs the per-frame function of the executable about once a
// millisecond until it is stopped, and keeps what each run returns in the game's frame result.
#include <atomic>
#include <cstdint>
#include <thread>

namespace tw::standin {

class game_thread {
public:
    using frame_function = std::uint64_t (*)();

    game_thread() = default;
    game_thread(const game_thread&) = delete;
    game_thread& operator=(const game_thread&) = delete;
    ~game_thread() { stop(); }

    // Starts the thread; it waits at most wait_ms for the first frame to have run.
    // False when the thread did not start or no frame ran in time.
    bool start(frame_function frame, const volatile std::uint64_t* frame_counter,
               volatile std::uint64_t* frame_result, unsigned wait_ms);
    // Whether the thread still lives and runs frames: one more frame within wait_ms.
    bool runs_frames(unsigned wait_ms) const;
    // The thread's id, 0 before it has started.
    std::uint32_t id() const { return id_.load(); }
    void stop();

private:
    std::atomic<bool> stop_requested_{false};
    std::atomic<std::uint32_t> id_{0};
    const volatile std::uint64_t* frame_counter_ = nullptr;
    std::thread thread_;
};

} // namespace tw::standin
