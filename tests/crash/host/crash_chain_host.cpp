// A game stand-in with a crash handler of its own, for the chain of crash filters:
//   crash_chain_host.exe (before|after) <indexes to unload, comma-separated, or -> dll...
// An index written "s<n>" is shut down (twmod_shutdown) and stays loaded.
// "before": the game's handler is set before the DLLs load, "after": once they are loaded (it
// then calls the filter it replaced first). Then the listed DLLs are unloaded, and a new thread
// reads a null pointer. The game's handler prints "game handler: <code>" and ends the game the
// way the platform would: with the exception code as exit code.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <vector>

namespace {

LPTOP_LEVEL_EXCEPTION_FILTER replaced = nullptr;
bool call_replaced = false;

LONG WINAPI game_handler(EXCEPTION_POINTERS* info) {
    if (call_replaced && replaced != nullptr) replaced(info);
    std::printf("game handler: 0x%08lX\n", info->ExceptionRecord->ExceptionCode);
    std::fflush(stdout);
    return EXCEPTION_EXECUTE_HANDLER;
}

// A module's worker thread must be done with the game check before the module may go: the
// host is no game, so each one publishes state 2 and ends.
bool wait_until_checked(HMODULE module) {
    using status_fn = std::int32_t (*)(void*, std::uint32_t);
    const auto status = reinterpret_cast<status_fn>(reinterpret_cast<void*>(GetProcAddress(module, "twmod_status")));
    if (status == nullptr) return false;
    const ULONGLONG deadline = GetTickCount64() + 60000;
    for (;;) {
        unsigned char record[3032] = {};
        std::int32_t state = -1;
        if (status(record, sizeof record) == 1) std::memcpy(&state, record + 8, sizeof state);
        if (state != -1) return true;
        if (GetTickCount64() > deadline) return false;
        Sleep(10);
    }
}

DWORD WINAPI crashing_thread(LPVOID) {
    volatile int* nothing = nullptr;
    return static_cast<DWORD>(*nothing);
}

} // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 3) return 2;
    const bool after = std::wcscmp(argv[1], L"after") == 0;
    std::vector<bool> unload(static_cast<std::size_t>(argc), false);
    std::vector<bool> shut_down(static_cast<std::size_t>(argc), false);
    for (const wchar_t* p = argv[2]; *p != L'\0' && *p != L'-';) {
        const bool only_shut_down = *p == L's';
        if (only_shut_down) ++p;
        wchar_t* end = nullptr;
        const long index = std::wcstol(p, &end, 10);
        if (end == p || index < 0 || index >= argc) return 2;
        (only_shut_down ? shut_down : unload)[static_cast<std::size_t>(index)] = true;
        p = *end == L',' ? end + 1 : end;
    }
    if (!after) SetUnhandledExceptionFilter(game_handler);
    std::vector<HMODULE> modules;
    for (int i = 3; i < argc; ++i) {
        HMODULE m = LoadLibraryW(argv[i]);
        if (m == nullptr) return 1;
        modules.push_back(m);
    }
    for (HMODULE m : modules)
        if (!wait_until_checked(m)) return 3;
    Sleep(200); // the workers' last instructions after their last status
    if (after) {
        replaced = SetUnhandledExceptionFilter(game_handler);
        call_replaced = true;
    }
    for (std::size_t i = 0; i < modules.size(); ++i) {
        if (!shut_down[i]) continue;
        using shutdown_fn = std::int32_t (*)();
        const auto shutdown =
            reinterpret_cast<shutdown_fn>(reinterpret_cast<void*>(GetProcAddress(modules[i], "twmod_shutdown")));
        if (shutdown == nullptr) return 1;
        std::printf("shut down: %zu result %d\n", i, static_cast<int>(shutdown()));
    }
    for (std::size_t i = 0; i < modules.size(); ++i) {
        if (!unload[i]) continue;
        wchar_t path[MAX_PATH] = {};
        if (GetModuleFileNameW(modules[i], path, MAX_PATH) == 0) return 1;
        if (!FreeLibrary(modules[i])) return 1;
        // Unloaded without a shutdown, the module's own thread stops it a moment later: the
        // crash comes once it is gone.
        const ULONGLONG deadline = GetTickCount64() + 10000;
        while (GetModuleHandleW(path) != nullptr && GetTickCount64() < deadline) Sleep(1);
        if (GetModuleHandleW(path) != nullptr) return 4;
        std::printf("unloaded: %zu\n", i);
    }
    std::fflush(stdout);
    HANDLE t = CreateThread(nullptr, 0, crashing_thread, nullptr, 0, nullptr);
    if (t == nullptr) return 1;
    WaitForSingleObject(t, 60000);
    std::printf("not crashed\n");
    return 0;
}
