#pragma once
// What drives the tick channels: channel 0 a hook on the game's per-frame function, channel 1
// a periodic job of the background worker.
#include <chrono>
#include <cstdint>
#include <string>

#include "tw/hooks.hpp"

namespace tw::features {

inline constexpr std::chrono::milliseconds channel_1_period{16};

// The per-frame hook's callback: one dispatch of channel 0 on the thread that runs the game's
// frames (the first to reach the hook), nothing on any other thread.
void tick_hook_callback(mod::hook_context* context, std::uintptr_t user_data);

// Starts the channels: channel 1 on the background worker, channel 0 on the per-frame
// function at resolve(per_frame_function_rva). Idempotent. True when both drivers are
// attached; false with a reason when channel 0 (or channel 1) could not be, and at once
// once shutdown has stopped the background worker.
bool start_tick_channels(std::string& error_text);

} // namespace tw::features
