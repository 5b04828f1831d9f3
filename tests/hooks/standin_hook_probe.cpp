// A probe DLL for the stand-in game that hooks the game's per-frame function with its own copy
// of the runtime's hooks, while the game thread runs it about every millisecond. The launcher
// calls tw_standin_probe (install, watch the callbacks) and later tw_standin_probe_final
// (remove, check the game's bytes and that no callback runs any more). One line per check:
// "hook-probe: <name> ok|FAIL <detail>"; the result is the number of failed checks.
#include <windows.h>

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "runtime/hooks/registry/hook_install.hpp"
#include "runtime/hooks/registry/hook_removal.hpp"
#include "tests/hooks/test_threads.hpp"
#include "tests/support/standin_game.hpp"

namespace {

int failures = 0;

void say(const char* format, ...) {
    char line[512];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(line, sizeof line - 1, format, args);
    va_end(args);
    if (n < 0) return;
    if (n > static_cast<int>(sizeof line) - 2) n = sizeof line - 2;
    line[n] = '\n';
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), line, static_cast<DWORD>(n + 1), &written, nullptr);
}

void check(const char* name, bool ok, const std::string& detail = {}) {
    if (!ok) ++failures;
    say("hook-probe: %s %s %s", name, ok ? "ok" : "FAIL", detail.c_str());
}

struct frame_watch {
    std::atomic<long> runs{0};
    std::atomic<long> misaligned{0};      // rsp at the function's entry not 8 mod 16
    std::atomic<long> counter_mismatch{0}; // the frame counter not yet incremented: runs before the game's code
    std::atomic<DWORD> thread{0};
    const volatile std::uint64_t* frame_counter = nullptr;
    std::uint64_t last_counter = 0;
};
frame_watch watch;

void frame_callback(tw::mod::hook_context* context, std::uintptr_t user_data) {
    auto& w = *reinterpret_cast<frame_watch*>(user_data);
    if (context->rsp % 16 != 8) w.misaligned.fetch_add(1);
    // One game thread: the counter seen here is the one the previous frame left.
    const std::uint64_t counter = *w.frame_counter;
    if (w.runs.load() > 0 && counter != w.last_counter + 1) w.counter_mismatch.fetch_add(1);
    w.last_counter = counter;
    w.thread = GetCurrentThreadId();
    w.runs.fetch_add(1);
}

std::uint8_t* target = nullptr;
std::uint8_t original[16];

std::string text_of(std::int32_t result, const std::string& text) {
    return "result=" + std::to_string(result) + " text=" + text;
}

} // namespace

extern "C" __declspec(dllexport) int tw_standin_probe(void) {
    const standin_probe::per_frame_places places = standin_probe::per_frame();
    check("descriptor", places.function != nullptr);
    if (places.function == nullptr) return failures;
    target = places.function;
    watch.frame_counter = places.frame_counter;
    std::memcpy(original, target, sizeof original);

    std::string text;
    const std::int32_t result =
        tw::hooks::install_hook(target, frame_callback, reinterpret_cast<std::uintptr_t>(&watch), text);
    check("install", result == 0, text_of(result, text));
    if (result != 0) return failures;
    check("patch", target[0] == 0xE9 && std::memcmp(target + 5, original + 5, sizeof original - 5) == 0);
    hooks_test::wait_until([] { return watch.runs.load() >= 100; });
    check("callbacks", watch.runs.load() >= 100, "runs=" + std::to_string(watch.runs.load()));
    check("game thread", watch.thread.load() != 0 && watch.thread.load() != GetCurrentThreadId());
    check("stack", watch.misaligned.load() == 0, "misaligned=" + std::to_string(watch.misaligned.load()));
    check("before the game's code", watch.counter_mismatch.load() == 0,
          "mismatches=" + std::to_string(watch.counter_mismatch.load()));
    return failures;
}

extern "C" __declspec(dllexport) int tw_standin_probe_final(void) {
    if (target == nullptr) {
        check("installed", false);
        return failures;
    }
    std::string text;
    const std::int32_t result = tw::hooks::remove_callback(
        target, tw::hooks::code_address(frame_callback), reinterpret_cast<std::uintptr_t>(&watch), text);
    check("remove", result == 0, text_of(result, text));
    check("bytes", std::memcmp(target, original, sizeof original) == 0);
    hooks_test::wait_until([] { return tw::hooks::callbacks_idle(); });
    const long runs = watch.runs.load();
    const std::uint64_t frames = *watch.frame_counter;
    // Twenty frames of the game, however long a busy machine takes for them, and no callback.
    const bool ran_on = hooks_test::wait_until([&] { return *watch.frame_counter > frames + 20; });
    check("no late callbacks", watch.runs.load() == runs, "runs=" + std::to_string(runs));
    check("game runs on", ran_on, "frames=" + std::to_string(*watch.frame_counter - frames));
    check("registry empty", tw::hooks::remove_all_hooks(0) == 0);
    return failures;
}
