#include "runtime/lifecycle/status_record.hpp"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "runtime/core/checked_mutex.hpp"

namespace tw::lifecycle {
namespace {

constinit checked_mutex status_lock;
constinit mod_status status_record_value = {
    TWMOD_STATUS_SIZE, TWMOD_STATUS_VERSION, TWMOD_STATE_NOT_PUBLISHED, {}, 0, {}, 0};

} // namespace

void set_status(std::int32_t state, const char* format, ...) {
    checked_lock guard(status_lock);
    status_record_value.state = state;
    if (format != nullptr) {
        va_list args;
        va_start(args, format);
        std::vsnprintf(status_record_value.message, sizeof status_record_value.message, format, args);
        va_end(args);
    } else {
        status_record_value.message[0] = '\0';
    }
    ++status_record_value.sequence;
}

mod_status copy_status() {
    checked_lock guard(status_lock);
    return status_record_value;
}

} // namespace tw::lifecycle

extern "C" std::int32_t twmod_status(void* buffer, std::uint32_t size) {
    if (buffer == nullptr || size < TWMOD_STATUS_HEAD_SIZE) return 0;
    mod_status copy = tw::lifecycle::copy_status();
    const std::uint32_t n = std::min<std::uint32_t>(size, TWMOD_STATUS_SIZE);
    copy.size = n;
    const std::uint32_t fits =
        n > TWMOD_STATUS_HEAD_SIZE ? (n - TWMOD_STATUS_HEAD_SIZE) / TWMOD_STATUS_ENTRY_SIZE : 0;
    copy.entry_count = std::min(copy.entry_count, fits);
    std::memcpy(buffer, &copy, n);
    return 1;
}
