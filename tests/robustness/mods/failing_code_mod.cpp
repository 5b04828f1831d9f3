// Test mods whose code fails, or that step on the runtime's or each other's feet, built once
// per case (ROBUST_CASE_*). Every callback run that starts after tw_mod_stop is printed on
// standard output ("late-run: name=... kind=..."), between the launcher's own lines, so a test
// can see whether any ran after the launcher's "shutdown:" line of this module.
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "runtime/game/game_interface.hpp"
#include "tw/features.hpp"
#include "tw/game.hpp"
#include "tw/hooks.hpp"
#include "tw/mod.hpp"

namespace {

constexpr char name[] = TEST_MOD_NAME;
std::atomic<bool> stopped{false};

[[maybe_unused]] void note_run(const char* kind) {
    if (!stopped.load()) return;
    char line[160];
    const int length = std::snprintf(line, sizeof line, "late-run: name=\"%s\" kind=%s\n", name, kind);
    DWORD written = 0;
    if (length > 0) WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), line, static_cast<DWORD>(length), &written, nullptr);
}

[[maybe_unused]] void* per_frame() { return tw::mod::game_address(tw::game::per_frame_function_rva); }

// Runs until the deadline or the shutdown; true when done() became true.
template <class Done>
[[maybe_unused]] bool wait_until(Done done, DWORD limit_ms = 20000) {
    const ULONGLONG deadline = GetTickCount64() + limit_ms;
    while (!done()) {
        if (GetTickCount64() >= deadline || !tw::mod::sleep(5)) return done();
    }
    return true;
}

[[maybe_unused]] const char* yes(bool b) { return b ? "yes" : "no"; }

[[maybe_unused]] void log_result(const char* what, std::int32_t result, const std::string& why) {
    tw::mod::log("%s: %d%s%s", what, static_cast<int>(result), why.empty() ? "" : " ", why.c_str());
}

// Placing a hook may fail for a moment when a game thread cannot be stopped or moved out of the
// bytes to patch: a mod tries again, for a few seconds (so does log_start_ticks).
[[maybe_unused]] std::int32_t add_hook(tw::mod::hook_function function, std::string& why) {
    const ULONGLONG deadline = GetTickCount64() + 5000;
    for (;;) {
        const std::int32_t result = tw::mod::add_hook_callback(per_frame(), function, 0, why);
        if (result != tw::mod::hook_threads || GetTickCount64() >= deadline || !tw::mod::sleep(10)) return result;
    }
}

[[maybe_unused]] void log_start_ticks(const char* what) {
    std::string why;
    const ULONGLONG deadline = GetTickCount64() + 5000;
    bool started = tw::mod::start_ticks(&why);
    while (!started && GetTickCount64() < deadline && tw::mod::sleep(10))
        started = tw::mod::start_ticks(&why);
    tw::mod::log("%s: %s%s%s", what, started ? "ok" : "failed", why.empty() ? "" : " ", why.c_str());
}

// ---- a callback that fails from its third run on, beside one that keeps counting ----------

[[maybe_unused]] std::atomic<int> failing_runs{0};
std::atomic<int> other_runs{0};
std::atomic<int> other_runs_at_failure{-1};

[[maybe_unused]] void fail_from_third_run() {
    if (failing_runs.fetch_add(1) + 1 < 3) return;
    int expected = -1;
    other_runs_at_failure.compare_exchange_strong(expected, other_runs.load());
#if defined(ROBUST_THROWS_INT)
    throw 42;
#else
    throw std::runtime_error("the mod's callback failed");
#endif
}

[[maybe_unused]] void report_failure_case() {
    tw::mod::log("failing callback runs: %d", failing_runs.load());
    const int at_failure = other_runs_at_failure.load();
    tw::mod::log("other callback ran after the failure: %s", yes(at_failure >= 0 && other_runs.load() > at_failure + 3));
}

#if defined(ROBUST_CASE_HOOK_THROWS)

void failing_hook(tw::mod::hook_context*, std::uintptr_t) {
    note_run("hook");
    fail_from_third_run();
}
void counting_hook(tw::mod::hook_context*, std::uintptr_t) {
    note_run("hook");
    ++other_runs;
}

void start_case() {
    std::string why;
    log_result("hook failing", add_hook(failing_hook, why), why);
    log_result("hook counting", add_hook(counting_hook, why), why);
}
void stop_case() { report_failure_case(); }

#elif defined(ROBUST_CASE_TICK_THROWS)

void failing_tick(void*) {
    note_run("tick");
    fail_from_third_run();
}
void counting_tick(void*) {
    note_run("tick");
    ++other_runs;
}

void start_case() {
    log_start_ticks("start_ticks");
    const std::uint64_t id = tw::mod::add_tick(ROBUST_CHANNEL, failing_tick, nullptr);
    tw::mod::add_tick(ROBUST_CHANNEL, counting_tick, nullptr);
    tw::mod::log("failing tick id: %llu", static_cast<unsigned long long>(id));
}
void stop_case() { report_failure_case(); }

#elif defined(ROBUST_CASE_UNHOOK_FRAME)

std::atomic<int> ticks{0};
std::atomic<int> own_hook_runs{0};
std::atomic<int> ticks_at_removal{-1};
std::atomic<int> hook_runs_at_removal{-1};

void counting_tick(void*) {
    note_run("tick");
    ++ticks;
}
void own_hook(tw::mod::hook_context*, std::uintptr_t) {
    note_run("hook");
    ++own_hook_runs;
}

void start_case() {
    log_start_ticks("start_ticks");
    tw::mod::add_tick(tw::mod::frame_channel, counting_tick, nullptr);
    std::string why;
    log_result("own hook", add_hook(own_hook, why), why);
    if (!wait_until([] { return ticks.load() >= 5 && own_hook_runs.load() >= 5; })) {
        tw::mod::log("remove_hook: not reached");
        return;
    }
    const std::int32_t removed = tw::mod::remove_hook(per_frame(), why);
    ticks_at_removal = ticks.load();
    hook_runs_at_removal = own_hook_runs.load();
    log_result("remove_hook on the per-frame function", removed, why);
    log_start_ticks("start_ticks after remove_hook");
}
void stop_case() {
    const int at = ticks_at_removal.load();
    tw::mod::log("frame ticks after remove_hook: %s", yes(at >= 0 && ticks.load() > at + 5));
    // A run already past its read of the slot when remove_hook returned may still finish.
    const int hook_at = hook_runs_at_removal.load();
    tw::mod::log("own hook runs after remove_hook: %s", hook_at >= 0 && own_hook_runs.load() <= hook_at + 1 ? "none" : "some");
}

#elif defined(ROBUST_CASE_TEXTS)

void replace(std::int32_t slot, std::int32_t which) {
    const std::string text = std::string("text of ") + name + " " + std::to_string(slot) + "." + std::to_string(which);
    std::string why;
    const bool ok = tw::mod::replace_game_text(slot, which, text.c_str(), &why);
    tw::mod::log("replace %d.%d: %s%s%s", slot, which, ok ? "ok" : "refused", ok ? "" : " ", why.c_str());
}

void start_case() {
    replace(0, 0);
    replace(1, 1);
    replace(2, 2);
}
void stop_case() {}

#else
#error "ROBUST_CASE_* not set"
#endif

} // namespace

void tw_mod_start() { start_case(); }

void tw_mod_stop() {
    stopped = true;
    stop_case();
}
