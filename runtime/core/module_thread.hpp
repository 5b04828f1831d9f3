#pragma once
// A thread that runs this module's code. On Windows it holds its own reference to the module
// from before it starts until its very last act (FreeLibraryAndExitThread): a launcher that
// unloads the module while the thread still runs leaves the code mapped, and the module is
// unmapped (its detach runs, on this thread) only when the thread ends. The reference is
// counted and the thread listed as its holder (module_references.hpp) from before it runs.
#include <chrono>
#include <cstdint>
#include <memory>

namespace tw {

class module_thread {
public:
    using entry = void (*)(void* argument);

    constexpr module_thread() noexcept = default;
    // Never waits and never ends the thread: one still running goes on and ends on its own.
    ~module_thread();
    module_thread(const module_thread&) = delete;
    module_thread& operator=(const module_thread&) = delete;

    // Starts function(argument) on a new thread. Safe under the loader lock (the reference is
    // taken before the thread exists). False when no thread could be started.
    bool start(entry function, void* argument) noexcept;
    // Started and not yet seen to have ended.
    bool joinable() const noexcept { return id_ != 0 && !ended_; }
    // Whether the caller is this thread.
    bool is_current() const noexcept;
    // Waits at most timeout for the thread to end: true when it has ended or none runs. Not for
    // the thread itself (false at once).
    bool wait_for_end(std::chrono::milliseconds timeout) noexcept;
    // Gives back the thread's handle (at a real unload, when no thread of the module runs).
    void release_handle() noexcept;

private:
    void* handle_ = nullptr;       // Windows: the thread's handle
    std::shared_ptr<void> state_;  // elsewhere: the end flag shared with the thread
    std::uint64_t id_ = 0;         // 0: no thread started
    bool ended_ = false;
};

} // namespace tw
