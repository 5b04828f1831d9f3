// The features offered to mods (tw/features.hpp), on top of the runtime's own operations.
#include "tw/features.hpp"

#include <windows.h>

#include <cmath>
#include <exception>
#include <utility>

#include "runtime/features/background_worker.hpp"
#include "runtime/features/feature_teardown.hpp"
#include "runtime/features/object_registry.hpp"
#include "runtime/features/temp_files.hpp"
#include "runtime/features/text_overrides.hpp"
#include "runtime/features/tick_channels.hpp"
#include "runtime/features/tick_driver.hpp"
#include "runtime/game/game_context.hpp"
#include "runtime/log/log_line.hpp"
#include "tw/mod.hpp"

namespace tw::mod {
namespace {

// Hands ok back unchanged so that callers can return it directly. On success the caller's string
// is emptied, so a reason left from an earlier call doesn't survive; a null error_text means the
// caller doesn't want one.
bool report(bool ok, const std::string& reason, std::string* error_text) {
    if (error_text != nullptr) *error_text = ok ? std::string() : reason;
    return ok;
}

bool valid_channel(std::int32_t channel) { return channel == frame_channel || channel == background_channel; }

// The game's texts, objects and per-frame function are only known once the worker thread has
// identified the game: a call before that (from DllMain, say) says so.
bool game_identified(std::string* error_text) {
    // Only a pending match is refused. A finished identification passes whatever its outcome, and
    // the operation called next gives its own answer.
    if (game::current_game().match() != game::game_match::pending) return true;
    return report(false, game::game_not_identified_text, error_text);
}

} // namespace

bool start_ticks(std::string* error_text) {
    std::string reason;
    // reason is bound by reference, so report reads what the start wrote into it, whichever
    // argument is evaluated first.
    return report(features::start_tick_channels(reason), reason, error_text);
}

// Returns the new entry's id, or 0 with a reason when the registration is refused.
std::uint64_t add_tick(std::int32_t channel, tick_function function, void* user_data,
                       std::uint32_t period, std::uint32_t countdown, std::string* error_text) {
    const auto refused = [error_text](const std::string& reason) -> std::uint64_t {
        report(false, reason, error_text);
        return 0;
    };
    if (!valid_channel(channel)) return refused("no such tick channel");
    if (function == nullptr) return refused("no tick function");
    // A registration on a channel that does not run would wait silently: start it, and refuse
    // with the reason when it cannot run.
    if (!features::tick_channels[channel].hooked.load()) {
        // The reason is already in error_text here, so this returns 0 without going through
        // refused.
        if (!game_identified(error_text)) return 0;
        std::string reason;
        features::start_tick_channels(reason);
        // The start's own result is ignored: what counts is whether this one channel is hooked
        // now, so its flag is read again.
        if (!features::tick_channels[channel].hooked.load()) return refused(reason);
    }
    report(true, {}, error_text);
    return features::add_tick_entry(features::tick_channels[channel], function, user_data, period, countdown);
}

bool remove_tick(std::uint64_t id) {
    // An id carries no channel here, so both are searched; the second only when the first did not
    // remove it.
    return features::remove_tick_entry(features::tick_channels[0], id) ||
           features::remove_tick_entry(features::tick_channels[1], id);
}

tick_statistics tick_stats(std::int32_t channel) {
    if (!valid_channel(channel)) return {};
    features::tick_channel& c = features::tick_channels[channel];
    checked_lock guard(c.lock);
    // The copy is built while the lock is held, so the five values belong to the same moment.
    return tick_statistics{c.calls, c.slow_calls, c.discarded, c.max_ms, c.slow_threshold_ms};
}

bool set_tick_slow_threshold(std::int32_t channel, double milliseconds) {
    // NaN needs its own test because NaN < 0.0 is false and would pass. Zero is accepted.
    if (!valid_channel(channel) || std::isnan(milliseconds) || milliseconds < 0.0) return false;
    features::tick_channel& c = features::tick_channels[channel];
    checked_lock guard(c.lock);
    c.slow_threshold_ms = milliseconds;
    return true;
}

bool replace_game_text(std::int32_t slot, std::int32_t which, const char* text, std::string* error_text) {
    if (!game_identified(error_text)) return false;
    std::string reason;
    return report(features::replace_game_text(slot, which, text, reason), reason, error_text);
}

void restore_game_texts(std::int32_t slot) {
    // -1 would also delete the temporary files: only the three slots are offered.
    if (slot >= 0 && slot < features::override_slot_count) features::restore_override_slots(slot);
}

std::string write_temp_file(const void* data, std::size_t size, const char* extension, std::string* error_text) {
    std::string reason;
    const std::wstring path = features::write_temp_file(data, size, extension, reason);
    // An empty path is the sign of failure; only then does reason reach the caller.
    report(!path.empty(), reason, error_text);
    return tw::log::to_utf8(path);
}

bool run_in_background(std::function<void()> work, std::string* error_text) {
    std::string reason;
    // Tested before the wrapping: the lambda below always makes a non-empty task, so queue_task's
    // own check could not notice empty work.
    if (!work) return report(false, "no task", error_text);
    // The worker drops whatever a task throws without a word. Catching it here first leaves a line
    // in the log, and the worker goes on to its next task either way.
    auto guarded = [work = std::move(work)] {
        try {
            work();
        } catch (const std::exception& e) {
            log("ERROR in a background task: %s", e.what());
        } catch (...) {
            log("ERROR in a background task");
        }
    };
    // True means queued, not done: the work runs later on the worker's thread, so what it captures
    // by reference must live until then.
    return report(features::queue_task(features::worker_instance(), std::move(guarded), reason), reason,
                  error_text);
}

bool mark_game_object(void* object, std::uint64_t mark, const char* name, std::string* error_text) {
    if (!game_identified(error_text)) return false;
    std::string reason;
    return report(features::mark_game_object(object, mark, name, reason), reason, error_text);
}

} // namespace tw::mod
