#pragma once
// For probe DLLs inside the stand-in game: the running build's descriptor, and the game's
// per-frame function that probes hook, with the frame counter it increments.
#include <windows.h>

#include <cstdint>

#include "standin/build_descriptor.hpp"

namespace standin_probe {

inline const tw::standin::build_descriptor* running_build() {
    using build_fn = const tw::standin::build_descriptor* (*)();
    HMODULE host = GetModuleHandleW(L"tidewright_game.dll");
    if (host == nullptr) return nullptr;
    auto fn = reinterpret_cast<build_fn>(reinterpret_cast<void*>(GetProcAddress(host, "standin_build")));
    return fn != nullptr ? fn() : nullptr;
}

struct per_frame_places {
    std::uint8_t* function = nullptr;
    const volatile std::uint64_t* frame_counter = nullptr;
};

// Both null when the game has no descriptor.
inline per_frame_places per_frame() {
    const tw::standin::build_descriptor* build = running_build();
    if (build == nullptr) return {};
    auto* base = reinterpret_cast<std::uint8_t*>(GetModuleHandleW(nullptr));
    return {base + build->per_frame_function_rva,
            reinterpret_cast<const volatile std::uint64_t*>(base + build->frame_counter_rva)};
}

} // namespace standin_probe
