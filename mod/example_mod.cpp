// example_mod: one use of every runtime feature, from the public API alone. It hooks the
// game's per-frame function, counts ticks on both channels, replaces a game text, writes a
// temporary file, queues background work, marks a game object, offers a service to the
// launcher, and loops on tw::mod::sleep. Shutdown undoes all of it.
#include <atomic>
#include <cstdint>
#include <string>

#include "tw/features.hpp"
#include "tw/game.hpp"
#include "tw/hooks.hpp"
#include "tw/mod.hpp"
#include "tw/services.hpp"

TW_MOD_MODULE("example_mod")

namespace {

// Written by game threads and the runtime's background thread, read by the mod's threads.
std::atomic<std::uint64_t> hook_calls{0};
std::atomic<std::uint64_t> frame_ticks{0};
std::atomic<std::uint64_t> background_ticks{0};

// On the game thread, inside the per-frame function: keep it short, never throw.
void on_per_frame(tw::mod::hook_context*, std::uintptr_t) { hook_calls.fetch_add(1, std::memory_order_relaxed); }

void count_tick(void* counter) { static_cast<std::atomic<std::uint64_t>*>(counter)->fetch_add(1, std::memory_order_relaxed); }

// The service the launcher may look up by name: a table of functions of this module.
struct harbour_service {
    std::uint32_t size;
    std::uint64_t (*frames_seen)();
};
constinit harbour_service service{sizeof(harbour_service), [] { return frame_ticks.load(); }};

void report(const char* what, bool ok, const std::string& error) {
    if (ok)
        tw::mod::log("example: %s", what);
    else
        tw::mod::log("WARNING: example: %s failed: %s", what, error.c_str());
}

} // namespace

void tw_mod_start() {
    std::string error;

    void* const per_frame = tw::mod::game_address(tw::mod::per_frame_function_rva);
    report("per-frame hook placed",
           tw::mod::add_hook_callback(per_frame, on_per_frame, 0, error) == tw::mod::hook_ok, error);

    const bool frames = tw::mod::add_tick(tw::mod::frame_channel, count_tick, &frame_ticks, 1, 0, &error) != 0;
    report("frame ticks counted", frames, error);
    const bool background =
        tw::mod::add_tick(tw::mod::background_channel, count_tick, &background_ticks, 1, 0, &error) != 0;
    report("background ticks counted", background, error);

    report("game text 0.0 replaced", tw::mod::replace_game_text(0, 0, "The harbour watch is on duty", &error), error);

    constexpr char note[] = "example_mod was here\n";
    const std::string path = tw::mod::write_temp_file(note, sizeof note - 1, ".txt", &error);
    if (!path.empty())
        tw::mod::log("example: temporary file %s", path.c_str());
    else
        report("temporary file", false, error);

    report("background work queued",
           tw::mod::run_in_background([] { tw::mod::log("example: background work ran"); }, &error), error);

    report("game object 2 marked", tw::mod::mark_game_object(tw::mod::markable_object(2), 0xE7A3, "watched", &error),
           error);

    report("service example.harbour offered", tw::mod::register_service("example.harbour", 1, &service, &error), error);

    while (tw::mod::sleep(100)) {
        // Periodic work would go here; sleep gives false as soon as shutdown begins.
    }
}

// On the launcher's thread, before the runtime takes everything down.
void tw_mod_stop() {
    tw::mod::log("example: stopping after %llu hook calls, %llu frame ticks, %llu background ticks",
                 static_cast<unsigned long long>(hook_calls.load()), static_cast<unsigned long long>(frame_ticks.load()),
                 static_cast<unsigned long long>(background_ticks.load()));
}
