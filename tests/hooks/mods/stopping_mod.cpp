// A mod that keeps placing and removing hooks, from every kind of thread, while the launcher
// stops it:
//   - a function hook on the game's arithmetic function whose replacement (on the game's
//     thread) places a callback on another game function at one call and removes it at the
//     next, so that the shutdown may find it either way;
//   - a callback on the per-frame function (the game's thread) that does the same with a call
//     hook at the per-frame function's call of the arithmetic one;
//   - a frame tick (channel 0, whose runtime callback on the per-frame function is placed
//     first, before the mod's own there) that does the same with a callback;
//   - a thread of the mod that does the same with a callback, in a loop until tw_mod_stop,
//     and once refused removes one more hook it placed at the start ("thread kept hook
//     removed: <result> <text>"): removals of its own hooks still work while it stops;
//   - tw_mod_start itself, placing and removing a function hook until tw::mod::sleep says stop.
// Once the shutdown has begun every placement must be refused with "the mod is stopping", and
// every hook placed before must be gone with the module. tw_mod_stop waits (by a deadline)
// until the thread, the replacement, the callback and the tick have each been refused so, then
// logs per
// churner "<name>: placed=<yes|no> stopping=<yes|no> other=<first other answer or none>".
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>

#include "tw/features.hpp"
#include "tw/game.hpp"
#include "tw/game_functions.hpp"
#include "tw/hooks.hpp"
#include "tw/mod.hpp"

namespace {

using arithmetic = std::int64_t (*)(std::int64_t, std::int64_t, std::int64_t);

constexpr char stopping_text[] = "the mod is stopping";
constexpr ULONGLONG refusal_wait_ms = 5000;

// What one churner saw. The first answer that is neither a success nor the refusal at
// shutdown, nor a removal of a hook the shutdown took away already, is kept (written once).
struct churn_record {
    const char* name;
    std::atomic<bool> placed{false};
    std::atomic<bool> stopping{false};
    std::atomic<bool> other_taken{false};
    char other[96] = {};

    void placement(std::int32_t result, const std::string& why) {
        if (result == tw::mod::hook_ok) placed.store(true);
        else if (result == tw::mod::hook_refused && why == stopping_text) stopping.store(true);
        else keep_other("place", result, why);
    }
    // Only a placed hook is removed; once the shutdown has begun (tw::mod::sleep says so) its
    // removal of every hook may have come first.
    void removal(std::int32_t result, const std::string& why) {
        if (result == tw::mod::hook_ok) return;
        const bool taken = why == "no hook at this location" || why == "this function hook is not here";
        if (result == tw::mod::hook_refused && taken && !tw::mod::sleep(0)) return;
        keep_other("remove", result, why);
    }
    void keep_other(const char* what, std::int32_t result, const std::string& why) {
        if (other_taken.exchange(true)) return;
        std::string text = std::string(what) + " " + std::to_string(result) + " " + why;
        std::strncpy(other, text.c_str(), sizeof other - 1);
    }
};

churn_record by_replacement{"replacement"};
churn_record by_callback{"callback"};
churn_record by_tick{"tick"};
churn_record by_thread{"thread"};
churn_record by_start{"start"};

void* at(std::uint32_t rva) { return tw::mod::game_address(rva); }

void nothing(tw::mod::hook_context*, std::uintptr_t) {}

// One step: places the callback when it is not there, else removes it. holding: whether it is
// there, kept by the one thread that calls this for the record.
void churn_callback(churn_record& record, void* target, bool& holding) {
    std::string why;
    if (holding) {
        holding = false;
        record.removal(tw::mod::remove_hook(target, why), why);
        return;
    }
    const std::int32_t result = tw::mod::add_hook_callback(target, nothing, 0, why);
    record.placement(result, why);
    holding = result == tw::mod::hook_ok;
}

arithmetic original = nullptr;
bool replacement_holds = false; // the game's thread only
std::int64_t churning_replacement(std::int64_t value, std::int64_t factor, std::int64_t offset) {
    churn_callback(by_replacement, at(tw::mod::game_functions::matrix_position), replacement_holds);
    return original(value, factor, offset);
}

bool tick_holds = false; // the game's thread only
void churning_tick(void*) { churn_callback(by_tick, at(tw::mod::game_functions::server_getPlayerPos), tick_holds); }

void* call_original = nullptr;
std::int64_t call_replacement(std::int64_t value, std::int64_t factor, std::int64_t offset) {
    return reinterpret_cast<arithmetic>(call_original)(value, factor, offset);
}

bool callback_holds = false; // the game's thread only
void churning_callback(tw::mod::hook_context*, std::uintptr_t) {
    void* site = at(tw::mod::arithmetic_call_rva);
    std::string why;
    if (callback_holds) {
        callback_holds = false;
        by_callback.removal(tw::mod::remove_call_hook(site, reinterpret_cast<void*>(&call_replacement), why), why);
        return;
    }
    const std::int32_t result = tw::mod::add_call_hook(site, reinterpret_cast<void*>(&call_replacement),
                                                       &call_original, why);
    by_callback.placement(result, why);
    callback_holds = result == tw::mod::hook_ok;
}

std::atomic<bool> thread_stop{false};
std::thread churner;

std::int64_t start_replacement(std::int64_t value, std::int64_t factor, std::int64_t offset);
arithmetic start_original = nullptr;
std::int64_t start_replacement(std::int64_t value, std::int64_t factor, std::int64_t offset) {
    return start_original(value, factor, offset);
}

void log_record(churn_record& record) {
    tw::mod::log("%s: placed=%s stopping=%s other=%s", record.name, record.placed.load() ? "yes" : "no",
                 record.stopping.load() ? "yes" : "no", record.other_taken.load() ? record.other : "none");
}

bool wait_for(const churn_record& record) {
    const ULONGLONG deadline = GetTickCount64() + refusal_wait_ms;
    while (!record.stopping.load() && GetTickCount64() < deadline) Sleep(1);
    return record.stopping.load();
}

} // namespace

TW_MOD_MODULE(TEST_MOD_NAME)

void tw_mod_start() {
    std::string why;
    // The tick driver's callback places the per-frame hook; the mod's own callback joins it.
    const bool ticks = tw::mod::add_tick(tw::mod::frame_channel, churning_tick, nullptr, 1, 0, &why) != 0;
    tw::mod::log("ticks: %s%s", ticks ? "ok" : "failed ", ticks ? "" : why.c_str());
    why.clear();
    tw::mod::log("function hook: %d %s",
                 tw::mod::add_function_hook(at(tw::mod::arithmetic_function_rva), &churning_replacement, &original, why),
                 why.c_str());
    tw::mod::log("frame callback: %d %s",
                 tw::mod::add_hook_callback(at(tw::mod::per_frame_function_rva), churning_callback, 0, why),
                 why.c_str());
    void* kept = at(tw::mod::game_functions::server_getPlayerCharacterID);
    tw::mod::log("thread kept hook: %d %s", tw::mod::add_hook_callback(kept, nothing, 0, why), why.c_str());
    churner = std::thread([kept] {
        void* target = at(tw::mod::game_functions::server_getPlayerName);
        bool holding = false;
        bool kept_removed = false;
        while (!thread_stop.load()) {
            churn_callback(by_thread, target, holding);
            if (by_thread.stopping.load() && !kept_removed) {
                kept_removed = true;
                std::string text;
                const std::int32_t result = tw::mod::remove_hook(kept, text);
                tw::mod::log("thread kept hook removed: %d %s", result, text.c_str());
            }
            Sleep(1);
        }
    });
    void* target = at(tw::mod::game_functions::server_getAstroPos);
    do {
        const std::int32_t result = tw::mod::add_function_hook(target, &start_replacement, &start_original, why);
        by_start.placement(result, why);
        if (result == tw::mod::hook_ok)
            by_start.removal(tw::mod::remove_function_hook(target, &start_replacement, why), why);
    } while (tw::mod::sleep(1));
}

void tw_mod_stop() {
    // The shutdown began before this call: each churner on its own thread meets the refusal.
    wait_for(by_thread);
    wait_for(by_replacement);
    wait_for(by_callback);
    wait_for(by_tick);
    thread_stop.store(true);
    if (churner.joinable()) churner.join();
    log_record(by_replacement);
    log_record(by_callback);
    log_record(by_tick);
    log_record(by_thread);
    log_record(by_start);
}
