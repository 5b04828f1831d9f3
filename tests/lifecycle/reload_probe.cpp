// Probe DLL for the reload test, loaded by the stand-in client: loads, shuts down and unloads
// mod modules again and again in this one game process and prints the open handles before
// and after the cycles. A module that leaves handles behind at every unload shows up here.
#include <windows.h>

#include <array>
#include <cstdio>
#include <string>

#include "tests/support/reload_cycle.hpp"

namespace {

constexpr int warm_up_cycles = 2; // what a process sets up once, at the first loads
constexpr int measured_cycles = 10;

constexpr std::array<reload_test::reload_mod, 3> mods{{
    {L"mrox_gly.dll", "mrox_gly", 20, nullptr},
    {L"test_frame_hook_mod.dll", "test_frame_hook_mod", 5, "frame_hook_mod_frames"},
    // Its background worker, tasks that throw, ticks on the game's threads.
    {L"test_features_mod.dll", "test_features_mod", 150, nullptr},
}};

void out(const std::string& text) {
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

} // namespace

extern "C" __declspec(dllexport) int tw_standin_probe(void) {
    int failures = 0;
    for (const auto& mod : mods) {
        std::string why, first_failure;
        int mod_failures = 0;
        auto cycle = [&] {
            if (!reload_test::run_cycle(mod, why) && mod_failures++ == 0) first_failure = why;
        };
        for (int i = 0; i < warm_up_cycles; ++i) cycle();
        const std::size_t before = reload_test::open_handles().size();
        for (int i = 0; i < measured_cycles; ++i) cycle();
        const std::size_t after = reload_test::open_handles().size();
        char line[256];
        std::snprintf(line, sizeof line, "reload: mod=%s cycles=%d handles_before=%zu handles_after=%zu failures=%d %s\n",
                      mod.label, measured_cycles, before, after, mod_failures, first_failure.c_str());
        out(line);
        failures += mod_failures;
    }
    return failures;
}
