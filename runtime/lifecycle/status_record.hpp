#pragma once
// The status record shared with the launcher: state, message, sequence of updates.
#include <cstdint>

#include "tw/launcher.h"
#include "tw/mod.hpp"

namespace tw::lifecycle {

// Stores state and the vsnprintf-formatted message (cut to 127 characters; null format gives
// the empty text) and counts the update, all under the record's lock.
void set_status(std::int32_t state, const char* format, ...) TW_PRINTF_LIKE(2, 3);
// A copy of the whole record, taken under the lock.
mod_status copy_status();
// State and message without the lock (for a process that is going down: the lock's holder may
// be the thread that crashed). False when no consistent copy could be had: a write was under
// way every time it looked.
bool read_status_unlocked(std::int32_t& state, char (&message)[sizeof(mod_status::message)]) noexcept;

} // namespace tw::lifecycle

extern "C" TW_MOD_EXPORT std::int32_t twmod_status(void* buffer, std::uint32_t size);
