// my_mod: rename it in TW_MOD_MODULE and in CMakeLists.txt, then write what it does.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "tw/features.hpp"
#include "tw/mod.hpp"

TW_MOD_MODULE("my_mod")

namespace {
std::atomic<unsigned long long> frames{0};
// On the game's thread, once per frame: keep it short.
void on_frame(void*) { frames.fetch_add(1, std::memory_order_relaxed); }

// The mod's settings live beside its DLL: my_mod.ini, a line "interval_ms=500".
std::uint32_t read_interval_ms() {
    const std::string folder = tw::mod::module_folder(); // UTF-8
    std::ifstream file(std::filesystem::path(std::u8string(folder.begin(), folder.end())) / "my_mod.ini");
    const std::string key = "interval_ms=";
    for (std::string line; std::getline(file, line);)
        if (line.rfind(key, 0) == 0) return static_cast<std::uint32_t>(std::stoul(line.substr(key.size())));
    return 500;
}

// A thread of the mod's own for slow work off the game's thread. It ends when tw::mod::sleep
// gives false (shutdown has begun) and tw_mod_stop joins it: a thread still running after
// tw_mod_stop keeps the module loaded (shutdown answers 3), and a std::thread still joinable
// when the module goes ends the game.
std::thread helper;
} // namespace

// On the module's own thread, once the runtime has accepted the game.
void tw_mod_start() {
    tw::mod::log("hello from my_mod (runtime %s)", TW_RUNTIME_VERSION_STRING);
    std::uint32_t interval_ms = 500;
    try {
        interval_ms = read_interval_ms();
    } catch (const std::exception& e) { // a value that is not a number
        tw::mod::log("WARNING: my_mod.ini: %s", e.what());
    }
    tw::mod::log("working every %u ms", static_cast<unsigned>(interval_ms));
    std::string error;
    if (tw::mod::add_tick(tw::mod::frame_channel, on_frame, nullptr, 1, 0, &error) == 0)
        tw::mod::log("WARNING: no per-frame callback: %s", error.c_str());
    helper = std::thread([] {
        while (tw::mod::sleep(1000)) {
            // slow work here
        }
    });
    while (tw::mod::sleep(interval_ms)) {
        // periodic work; sleep gives false once the launcher shuts the mod down
    }
}

// At shutdown (on the launcher's thread, or the runtime's when the launcher unloaded without
// it); the runtime removes the tick callback afterwards.
void tw_mod_stop() {
    if (helper.joinable()) helper.join();
    tw::mod::log("stopping after %llu frames", frames.load());
}
