// A mod that uses every runtime feature in the stand-in game and logs what it sees; the
// shutdown must then leave the game as it found it (checked by features_probe.dll).
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

#include "runtime/features/game_text.hpp"
#include "runtime/game/game_context.hpp"
#include "runtime/game/game_interface.hpp"
#include "tw/features.hpp"
#include "tw/mod.hpp"

namespace {

namespace g = tw::game;

// Filled in on the thread that runs the tick and read by the mod's start function, hence atomic.
struct tick_counter {
    std::atomic<int> runs{0};
    std::atomic<DWORD> thread{0};
};
tick_counter frame_ticks, worker_ticks, once_ticks;
std::atomic<bool> background_done{false};
std::atomic<DWORD> background_thread{0};

// The thread id is stored before the count goes up, so whoever sees the new count also sees the id
// of a thread that ran it.
void count(void* p) {
    auto* c = static_cast<tick_counter*>(p);
    c->thread = GetCurrentThreadId();
    c->runs.fetch_add(1);
}

// The module's thread-local storage on a thread of the game: a throw and catch there and a
// thread_local of its own, none of which may leave anything behind when the module goes.
thread_local int per_thread_number = 7;
// The 64-byte alignment and the zeros are requirements on each thread's new copy;
// throw_on_game_thread checks both.
alignas(64) thread_local unsigned char per_thread_bytes[100];
struct game_thread_check {
    std::atomic<int> caught{0};
    std::atomic<bool> fresh_copy{false}; // initial value, alignment and zeros on its first run
    std::atomic<DWORD> thread{0};
};
game_thread_check game_thread;

// Checks the thread-local copy before changing it, so only a first run on a thread can find 7 and
// zeros. The thread id is stored last because tw_mod_start waits for it to become nonzero: by then
// caught and fresh_copy are set.
void throw_on_game_thread(void* p) {
    auto* c = static_cast<game_thread_check*>(p);
    try {
        throw std::runtime_error("caught on the game's thread");
    } catch (const std::runtime_error&) {
        c->caught.fetch_add(1);
    }
    bool zeros = true;
    for (unsigned char b : per_thread_bytes) zeros = zeros && b == 0;
    c->fresh_copy = per_thread_number == 7 && zeros && reinterpret_cast<std::uintptr_t>(per_thread_bytes) % 64 == 0;
    // Dirties this thread's copy. The start function expects its own copy still to hold 8, so
    // shared storage would show up there as 1000.
    per_thread_number = 1000;
    per_thread_bytes[5] = 1;
    c->thread = GetCurrentThreadId();
}

// A function-local static first used by a static constructor, on the launcher's thread at
// load: its guard may leave nothing behind on that thread, which outlives the module.
const std::string& load_greeting() {
    static const std::string text = std::string("features mod ") + "loaded";
    return text;
}
// The initialiser calls load_greeting while the module loads, which is what makes the local
// static's first use happen then.
const bool greeting_ready = !load_greeting().empty();

const char* yes(bool b) { return b ? "yes" : "no"; }

// Returns the placeholder when the rva cannot be resolved, so the log line is still written and
// fails its comparison in the test.
std::string game_text_at(std::uint32_t rva, std::size_t offset) {
    std::string text = "<unreadable>";
    auto* base = static_cast<std::byte*>(g::current_game().resolve(rva));
    if (base != nullptr) tw::features::read_game_text(base + offset, text);
    return text;
}

void replace(std::int32_t slot, std::int32_t which) {
    const std::string text = "mod text " + std::to_string(slot) + "." + std::to_string(which);
    std::string error;
    if (tw::mod::replace_game_text(slot, which, text.c_str(), &error))
        tw::mod::log("replace %d.%d: ok", slot, which);
    else
        tw::mod::log("replace %d.%d: refused (%s)", slot, which, error.c_str());
}

// The range up to the end of the 8-byte mark must be readable before it is copied; otherwise the
// result is 0, the same as for an unmarked object.
std::uint64_t mark_at(std::byte* object) {
    std::uint64_t mark = 0;
    if (g::game_context::is_readable(object, g::object_mark_offset + 8))
        std::memcpy(&mark, object + g::object_mark_offset, 8);
    return mark;
}

} // namespace

void tw_mod_start() {
    // Kept to show later that both tick channels run on threads other than this one.
    const DWORD start_thread = GetCurrentThreadId();
    std::string error;
    const bool started = tw::mod::start_ticks(&error);
    tw::mod::log("start_ticks: %s%s%s", started ? "ok" : "failed", error.empty() ? "" : " ", error.c_str());
    tw::mod::add_tick(tw::mod::frame_channel, count, &frame_ticks);
    tw::mod::add_tick(tw::mod::background_channel, count, &worker_ticks);
    // This tick and the next are meant to run once: the checks below want exactly one run of each,
    // even after 20 frame ticks.
    tw::mod::add_tick(tw::mod::frame_channel, count, &once_ticks, 0, 5);
    tw::mod::add_tick(tw::mod::frame_channel, throw_on_game_thread, &game_thread, 0);
    // 8 differs from both the initial 7 and the 1000 written on the game's thread, so a mix-up in
    // either direction is noticed.
    per_thread_number = 8; // this thread's copy only

    // Text 2 of a slot belongs to the current text object, so the last two calls are refused on
    // the server, where there is none.
    replace(0, 0);
    replace(1, 1);
    replace(2, 0);
    replace(0, 2);
    replace(2, 2);
    // Reading the game's memory back shows that the text really changed and not just that the call
    // reported success. Text 0 lies at offset 16 of its structure and text 1 at 32.
    tw::mod::log("slot 0.0 reads: %s", game_text_at(g::text_structure_0_rva, 16).c_str());
    tw::mod::log("slot 1.1 reads: %s", game_text_at(g::text_structure_1_rva, 32).c_str());
    tw::mod::log("slot 2.0 reads: %s", game_text_at(g::text_structure_2_rva, 16).c_str());

    for (const char* content : {"first file", "second file"}) {
        // An empty path means failure, and the error is logged in its place.
        const std::string path = tw::mod::write_temp_file(content, std::strlen(content), ".txt", &error);
        tw::mod::log("temp file: %s", path.empty() ? error.c_str() : path.c_str());
    }

    auto* table = static_cast<std::byte*>(g::current_game().resolve(g::markable_object_table_rva));
    // Object 3 is marked twice on purpose: the repeat must succeed with the same mark, 0x7777 + 3
    // = 0x777a, and the shutdown must still bring it back to 0.
    for (std::size_t i : {1u, 3u, 3u}) {
        std::byte* object = table == nullptr ? nullptr : table + i * g::markable_object_stride;
        const bool marked = tw::mod::mark_game_object(object, 0x7777 + i, "entity", &error);
        tw::mod::log("mark object %zu: %s, reads 0x%llx", i, marked ? "ok" : error.c_str(),
                     static_cast<unsigned long long>(object == nullptr ? 0 : mark_at(object)));
    }

    // The throwing task is queued ahead of the good one, so background_done also proves that the
    // worker outlived the exception.
    tw::mod::run_in_background([] { throw std::runtime_error("boom"); });
    tw::mod::run_in_background([] {
        background_thread = GetCurrentThreadId();
        background_done = true;
    });

    // Waits up to 250 * 20 ms, about 5 s, until all the counters and flags have what the checks
    // below need. A false from sleep ends the wait early, and the checks then log whatever was
    // reached.
    for (int i = 0; i < 250 && (frame_ticks.runs < 20 || worker_ticks.runs < 5 || !background_done ||
                                game_thread.thread == 0);
         ++i)
        if (!tw::mod::sleep(20)) break;
    tw::mod::log("frame channel ticked: %s", yes(frame_ticks.runs >= 20));
    tw::mod::log("background channel ticked: %s", yes(worker_ticks.runs >= 5));
    tw::mod::log("one-shot ran once: %s", yes(once_ticks.runs == 1));
    tw::mod::log("three threads: %s",
                 yes(frame_ticks.thread != start_thread && worker_ticks.thread != start_thread &&
                     frame_ticks.thread != worker_ticks.thread));
    // The task and the background channel must report the same thread id: both are served by one
    // worker.
    tw::mod::log("background work on the worker: %s",
                 yes(background_done && background_thread == worker_ticks.thread.load()));
    tw::mod::log("exception caught on the game's thread: %s",
                 yes(game_thread.caught == 1 && game_thread.thread == frame_ticks.thread.load()));
    tw::mod::log("static initialised at load: %s", yes(greeting_ready && load_greeting() == "features mod loaded"));
    tw::mod::log("thread-local storage per thread: %s", yes(game_thread.fresh_copy && per_thread_number == 8));
}

void tw_mod_stop() {
    // Taken while the mod is stopping, so the statistics must still be available at that point and
    // include at least the 20 frame ticks the start function waited for.
    const auto stats = tw::mod::tick_stats(tw::mod::frame_channel);
    tw::mod::log("stop: frame channel calls counted: %s", yes(stats.calls >= 20));
}
