// The stubs' count of threads inside callbacks, which removal and shutdown wait on: each thread
// counts in a cell of its own, the threads past the cells in the stub's shared word. With more
// threads inside one hook's callbacks than it has cells, in rounds of fresh threads that give
// their cells back as they end or keep them, the count is exactly the threads inside, and zero
// once they are out; cells given back are free for the next threads.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/hooks/registry/hook_registry.hpp"
#include "runtime/hooks/registry/hook_removal.hpp"
#include "runtime/hooks/stubs/hook_layout.hpp"
#include "runtime/hooks/stubs/stub_memory.hpp"
#include "tests/hooks/code_page.hpp"
#include "tw/hooks.hpp"

namespace {

using namespace std::chrono_literals;

std::atomic<int> inside{0};
std::atomic<bool> let_go{false};

// Holds its thread inside the callback until let_go, 10 s at most.
void hold(tw::mod::hook_context*, std::uintptr_t) {
    inside.fetch_add(1);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!let_go.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    inside.fetch_sub(1);
}

std::int32_t counted() {
    tw::checked_lock lock(tw::hooks::hook_lock);
    return tw::hooks::callbacks_in_flight();
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Lets every held thread go and joins them, also when a check failed.
struct held_threads {
    std::vector<std::thread> threads;
    ~held_threads() { release(); }
    void release() {
        let_go = true;
        for (std::thread& thread : threads)
            if (thread.joinable()) thread.join();
        threads.clear();
    }
};

TEST(CallbackCount, IsExactlyTheThreadsInsideWithMoreThreadsThanCells) {
    static hooks_test::code_page page;
    // mov [rsp+8],rbx; lea rax,[rcx+rdx]; mov rbx,[rsp+8]; ret
    std::uint8_t* function = page.put(0x100, {0x48, 0x89, 0x5C, 0x24, 0x08, 0x48, 0x8D, 0x04, 0x11, 0x48, 0x8B,
                                              0x5C, 0x24, 0x08, 0xC3});
    using function2 = std::uint64_t (*)(std::uint64_t, std::uint64_t);
    ASSERT_EQ(counted(), 0);
    std::string text;
    ASSERT_EQ(tw::mod::add_hook_callback(function, hold, 0, text), 0) << text;
    const auto owners_taken = [&] {
        tw::checked_lock lock(tw::hooks::hook_lock);
        std::size_t taken = 0;
        for (std::uint32_t owner : tw::hooks::find_record(function)->stub->cell_owners) taken += owner != 0;
        return taken;
    };
    constexpr int thread_count = static_cast<int>(tw::hooks::stub_thread_cell_count) + 8;
    // First the threads give their cells back as they end (what a module's DllMain does at
    // DLL_THREAD_DETACH), then they keep them: the third round's threads find every cell
    // taken by ended threads and all count in the shared word.
    for (const bool give_back : {true, false, false}) {
        SCOPED_TRACE(give_back ? "threads that give their cells back" : "threads that keep their cells");
        let_go = false;
        std::atomic<int> right{0};
        held_threads held;
        for (int t = 0; t < thread_count; ++t)
            held.threads.emplace_back([&, t] {
                if (reinterpret_cast<function2>(function)(static_cast<std::uint64_t>(t), 5) == static_cast<std::uint64_t>(t) + 5)
                    ++right;
                if (give_back) {
                    // One thread at a time, as the loader's lock lets DLL_THREAD_DETACH run: the
                    // call only tries hook_lock, so two ending threads must not meet there.
                    static std::mutex loader_lock;
                    std::lock_guard<std::mutex> lock(loader_lock);
                    tw::hooks::release_thread_cells_of_caller();
                }
            });
        ASSERT_TRUE(wait_until([] { return inside.load() == thread_count; }, 10s)) << inside.load();
        // Each thread's count was stored before its callback's locked add above: all visible.
        EXPECT_EQ(counted(), thread_count);
        EXPECT_EQ(owners_taken(), tw::hooks::stub_thread_cell_count);
        held.release();
        EXPECT_EQ(right.load(), thread_count);
        EXPECT_EQ(counted(), 0);
        EXPECT_EQ(owners_taken(), give_back ? 0u : tw::hooks::stub_thread_cell_count);
    }
    EXPECT_EQ(tw::mod::remove_hook(function, text), 0) << text;
}

} // namespace
