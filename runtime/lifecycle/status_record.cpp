/*
 * Holds the one status record of the module and hands out copies of it. Writers take the lock and
 * also make a generation counter odd before the change and even after it. Normal readers copy
 * under the same lock, while the lock-free reader relies on the counter alone to detect a change
 * during its copy.
 */
#include "runtime/lifecycle/status_record.hpp"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "runtime/core/checked_mutex.hpp"

namespace tw::lifecycle {
namespace {

constinit checked_mutex status_lock;
constinit mod_status status_record_value = {
    TWMOD_STATUS_SIZE, TWMOD_STATUS_VERSION, TWMOD_STATE_NOT_PUBLISHED, {}, 0, {}, 0};
// Odd while set_status changes the record: a reader without the lock copies between two even
// values that are the same.
constinit std::atomic<std::uint32_t> record_generation{0};

} // namespace

void set_status(std::int32_t state, const char* format, ...) {
    checked_lock guard(status_lock);
    record_generation.fetch_add(1, std::memory_order_acq_rel);
    status_record_value.state = state;
    if (format != nullptr) {
        va_list args;
        va_start(args, format);
        std::vsnprintf(status_record_value.message, sizeof status_record_value.message, format, args);
        va_end(args);
    } else {
        status_record_value.message[0] = '\0';
    }
    // Counts updates for readers of the record; record_generation moves twice per update and is
    // not part of the record.
    ++status_record_value.sequence;
    record_generation.fetch_add(1, std::memory_order_release);
}

mod_status copy_status() {
    checked_lock guard(status_lock);
    return status_record_value;
}

bool read_status_unlocked(std::int32_t& state, char (&message)[sizeof(mod_status::message)]) noexcept {
    // The bound matters when the writer has stopped for good in mid-change: the generation then
    // stays odd, and the loop ends with false instead of spinning forever.
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const std::uint32_t before = record_generation.load(std::memory_order_acquire);
        if ((before & 1) != 0) continue;
        // The volatile reads make each attempt fetch the record from memory again.
        state = static_cast<volatile const std::int32_t&>(status_record_value.state);
        for (std::size_t i = 0; i < sizeof message; ++i)
            message[i] = static_cast<volatile const char&>(status_record_value.message[i]);
        // Keeps the reads of the copy ahead of the second look at the generation; otherwise a
        // change during the copy could go unnoticed.
        std::atomic_thread_fence(std::memory_order_acquire);
        if (record_generation.load(std::memory_order_relaxed) == before) {
            message[sizeof message - 1] = '\0';
            return true;
        }
    }
    return false;
}

} // namespace tw::lifecycle

extern "C" std::int32_t twmod_status(void* buffer, std::uint32_t size) {
    if (buffer == nullptr || size < TWMOD_STATUS_HEAD_SIZE) return 0;
    mod_status copy = tw::lifecycle::copy_status();
    const std::uint32_t n = std::min<std::uint32_t>(size, TWMOD_STATUS_SIZE);
    copy.size = n;
    // Only whole entries count: a buffer with room for the head and two and a half entries reports
    // at most 2, though the bytes of the partial third are copied too.
    const std::uint32_t fits =
        n > TWMOD_STATUS_HEAD_SIZE ? (n - TWMOD_STATUS_HEAD_SIZE) / TWMOD_STATUS_ENTRY_SIZE : 0;
    copy.entry_count = std::min(copy.entry_count, fits);
    std::memcpy(buffer, &copy, n);
    return 1;
}
