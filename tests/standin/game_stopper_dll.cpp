// A probe DLL that does to the game thread what a careless unload did: TW_GAME_THREAD=end ends
// it (as a thread that returned into unmapped code and died), =hold suspends it (as a thread
// stuck for good). The stand-in must then fail the run. Links nothing of the runtime.
#include <windows.h>

#include <cstdint>
#include <cstring>

extern "C" __declspec(dllexport) int tw_standin_probe(void) {
    char what[8] = {};
    const DWORD n = GetEnvironmentVariableA("TW_GAME_THREAD", what, sizeof what);
    if (n == 0 || n >= sizeof what) return 0;
    using id_fn = std::uint32_t (*)();
    const HMODULE host = GetModuleHandleW(L"tidewright_game.dll");
    const auto game_thread_id =
        host == nullptr ? nullptr
                        : reinterpret_cast<id_fn>(reinterpret_cast<void*>(GetProcAddress(host, "standin_game_thread_id")));
    if (game_thread_id == nullptr) return 1;
    const HANDLE thread = OpenThread(THREAD_TERMINATE | THREAD_SUSPEND_RESUME, FALSE, game_thread_id());
    if (thread == nullptr) return 2;
    const bool done = std::strcmp(what, "end") == 0 ? TerminateThread(thread, 7) != FALSE
                                                     : SuspendThread(thread) != static_cast<DWORD>(-1);
    CloseHandle(thread);
    return done ? 0 : 3;
}
