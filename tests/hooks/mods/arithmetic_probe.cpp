// Probe DLL beside the function hook test mods (links nothing of the runtime): once every
// module is stopped, prints what the game's arithmetic function adds to value * 3 + 7 in the
// game's own frames, read while the frame counter stood still:
//   arithmetic_final: delta=D
// (D 0: the game's own result; "unknown" when the frames did not go on or no read was steady),
// and whether the game's import slot that its text-assign function jumps through holds the
// host's function again:
//   import_final: own|changed
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "standin/build_descriptor.hpp"

namespace {

using build_fn = const tw::standin::build_descriptor* (*)();

void out(const char* line, int length) {
    DWORD written = 0;
    if (length > 0) WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), line, static_cast<DWORD>(length), &written, nullptr);
}

} // namespace

extern "C" __declspec(dllexport) int tw_standin_probe_final(void) {
    HMODULE host = GetModuleHandleW(L"tidewright_game.dll");
    auto build = host == nullptr ? nullptr : reinterpret_cast<build_fn>(reinterpret_cast<void*>(GetProcAddress(host, "standin_build")));
    const tw::standin::build_descriptor* b = build == nullptr ? nullptr : build();
    if (b == nullptr) return 1;
    auto* base = reinterpret_cast<const char*>(GetModuleHandleW(nullptr));
    {
        // The text-assign function is one jmp qword [rip+disp32] through the import slot.
        const char* assign = base + b->text_assign_function_rva;
        std::int32_t disp = 0;
        std::memcpy(&disp, assign + 2, sizeof disp);
        void* held = nullptr;
        std::memcpy(&held, assign + 6 + disp, sizeof held);
        void* host_function = reinterpret_cast<void*>(GetProcAddress(host, "standin_assign_text"));
        char text[64];
        out(text, std::snprintf(text, sizeof text, "import_final: %s\n",
                                held != nullptr && held == host_function ? "own" : "changed"));
    }
    auto* counter = reinterpret_cast<const volatile std::int64_t*>(base + b->frame_counter_rva);
    auto* result = reinterpret_cast<const volatile std::int64_t*>(base + b->arithmetic_result_rva);
    char line[96];
    const ULONGLONG deadline = GetTickCount64() + 3000;
    const std::int64_t first = *counter;
    while (GetTickCount64() < deadline) {
        const std::int64_t c1 = *counter, r = *result, c2 = *counter;
        // Two frames on from the first read: the result is one the game made since.
        if (c1 == c2 && c1 > first + 2) {
            std::int64_t delta = r - (c1 * 3 + 7);
            if (delta == -3) delta = 0; // the frame before's result
            out(line, std::snprintf(line, sizeof line, "arithmetic_final: delta=%lld\n", static_cast<long long>(delta)));
            return 0;
        }
        Sleep(1);
    }
    out(line, std::snprintf(line, sizeof line, "arithmetic_final: delta=unknown\n"));
    return 0;
}
