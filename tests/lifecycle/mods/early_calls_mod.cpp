// Calls the game API from a static constructor, which runs while the module loads (before its
// DllMain and long before the game is identified), and again from tw_mod_start. Runs on any
// build, so it also shows what game_address gives on a build the mapping does not describe.
#include <cstdio>
#include <string>

#include "tw/features.hpp"
#include "tw/game.hpp"
#include "tw/game_functions.hpp"
#include "tw/hooks.hpp"
#include "tw/mod.hpp"

TW_MOD_ANY_GAME()

namespace {

void on_hook(tw::mod::hook_context*, std::uintptr_t) {}
void on_tick(void*) {}

std::string address_text(const void* address) {
    if (address == nullptr) return "null";
    char text[32];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(address)));
    return text;
}

// What the calls answer, in one line.
std::string answers() {
    std::string line = "game_address=" + address_text(tw::mod::game_address(tw::mod::per_frame_function_rva));
    line += " function=" + address_text(tw::mod::game_address(tw::mod::game_functions::server_getPlayers));
    std::string error;
    const std::int32_t hook = tw::mod::add_hook_callback(tw::mod::game_address(tw::mod::per_frame_function_rva),
                                                         on_hook, 0, error);
    line += " hook=" + std::to_string(hook) + " (" + error + ")";
    if (hook == tw::mod::hook_ok) tw::mod::remove_hook(tw::mod::game_address(tw::mod::per_frame_function_rva), error);
    error.clear();
    line += " text=" + std::string(tw::mod::replace_game_text(0, 0, "early", &error) ? "ok" : "refused") + " (" +
            error + ")";
    error.clear();
    line += " mark=" +
            std::string(tw::mod::mark_game_object(tw::mod::markable_object(0), 7, nullptr, &error) ? "ok" : "refused") +
            " (" + error + ")";
    // The current text object exists only on the client; there are 8 markable objects.
    const void* text_object = tw::mod::current_text_object();
    line += std::string(" current_text=") +
            (text_object == nullptr                                         ? "null"
             : tw::mod::game_memory_readable(text_object, 8)               ? "readable"
                                                                            : "unreadable");
    line += " object7=" + address_text(tw::mod::markable_object(7)) +
            " object8=" + address_text(tw::mod::markable_object(8));
    return line;
}

struct early_calls {
    std::string line;
    early_calls() {
        tw::mod::log("logged while the module loads");
        line = answers();
        // add_tick before identification must refuse without starting anything.
        std::string error;
        const std::uint64_t id = tw::mod::add_tick(tw::mod::frame_channel, on_tick, nullptr, 1, 0, &error);
        line += " tick=" + std::to_string(id) + " (" + error + ")";
    }
} early;

} // namespace

void tw_mod_start() {
    tw::mod::log("early: %s", early.line.c_str());
    tw::mod::log("started: %s", answers().c_str());
}

void tw_mod_stop() {}
