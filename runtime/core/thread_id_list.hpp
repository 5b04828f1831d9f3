#pragma once
// A fixed list of thread ids that any thread may change and read without a lock or an
// allocation: safe to read while other threads are stopped (one of them may hold any lock).
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace tw {

template <std::size_t Capacity>
class thread_id_list {
public:
    constexpr thread_id_list() noexcept = default;

    // False when the list is full.
    bool add(std::uint32_t id) noexcept {
        for (std::atomic<std::uint32_t>& slot : slots_) {
            std::uint32_t free = 0;
            if (slot.compare_exchange_strong(free, id)) return true;
        }
        return false;
    }
    void remove(std::uint32_t id) noexcept {
        for (std::atomic<std::uint32_t>& slot : slots_) {
            std::uint32_t expected = id;
            if (slot.compare_exchange_strong(expected, 0)) return;
        }
    }
    bool contains(std::uint32_t id) const noexcept {
        if (id == 0) return false;
        for (const std::atomic<std::uint32_t>& slot : slots_)
            if (slot.load() == id) return true;
        return false;
    }

private:
    std::atomic<std::uint32_t> slots_[Capacity] = {};
};

} // namespace tw
