#pragma once
// A thread standing in for the game's: calls function(i, 2) (code returning its arguments' sum)
// without pause, counting its calls and wrong results; stopped and joined when it goes out of
// scope, so that a failed check never leaves it running.
#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace hooks_test {

// push rbp; mov rbp,rsp; lea rax,[rcx+rdx]; pop rbp; ret (instruction boundaries inside a patch),
// or a 5-byte first instruction: mov [rsp+8],rbx; lea rax,[rcx+rdx]; ret.
inline std::vector<std::uint8_t> sum_code(bool boundaries_inside) {
    if (boundaries_inside) return {0x55, 0x48, 0x89, 0xE5, 0x48, 0x8D, 0x04, 0x11, 0x5D, 0xC3};
    return {0x48, 0x89, 0x5C, 0x24, 0x08, 0x48, 0x8D, 0x04, 0x11, 0xC3};
}

class calling_thread {
public:
    using function2 = std::uint64_t (*)(std::uint64_t, std::uint64_t);

    explicit calling_thread(const void* code)
        : function_(reinterpret_cast<function2>(const_cast<void*>(code))), thread_([this] { run(); }) {}
    ~calling_thread() { stop(); }
    calling_thread(const calling_thread&) = delete;
    calling_thread& operator=(const calling_thread&) = delete;

    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    long calls() const { return calls_.load(); }
    long wrong() const { return wrong_.load(); }

private:
    void run() {
        for (std::uint64_t i = 0; !stop_.load(); ++i) {
            if (function_(i, 2) != i + 2) wrong_.fetch_add(1);
            calls_.fetch_add(1);
        }
    }

    function2 volatile function_;
    std::atomic<bool> stop_{false};
    std::atomic<long> wrong_{0}, calls_{0};
    std::thread thread_;
};

} // namespace hooks_test
