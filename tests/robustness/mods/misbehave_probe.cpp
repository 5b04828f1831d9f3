// A probe DLL for the robustness cases (links nothing of the runtime; never unloaded):
//  - TW_SECOND_SHUTDOWN=<dll file name>: once that module's tw_mod_stop sets the event
//    "Local\tw_misbehave_stop_<pid>" (so while the launcher's twmod_shutdown runs), a thread
//    of this DLL calls the module's twmod_shutdown too, then once more, and prints
//    "second_shutdown: result=N waited_ms=M" and "third_shutdown: result=N".
//  - TW_WATCH_MODULES=<dll>,<dll>...: in the final call, one line per file name,
//    "module: <dll> mapped=yes|no" (whether it is still in the process).
//  - TW_CTRL_C=1: in the final call, a Ctrl+C event through the platform's own console event
//    routine; "ctrl_c: survived" when the process lives on (no handler: the process ends).
#include <windows.h>

#include <cstdio>
#include <cstdint>
#include <cstring>
#include <cwchar>

namespace {

using shutdown_fn = std::int32_t (*)();

HANDLE stop_seen = nullptr;
HANDLE caller = nullptr;
shutdown_fn shutdown_of_module = nullptr;

void say(const char* line) {
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), line, static_cast<DWORD>(std::strlen(line)), &written, nullptr);
}

bool environment_set(const char* name, char* value, DWORD size) {
    const DWORD n = GetEnvironmentVariableA(name, value, size);
    return n > 0 && n < size;
}

DWORD WINAPI second_caller(LPVOID) {
    if (WaitForSingleObject(stop_seen, 60000) != WAIT_OBJECT_0) {
        say("second_shutdown: never began\n");
        return 0;
    }
    const ULONGLONG before = GetTickCount64();
    const std::int32_t second = shutdown_of_module();
    const ULONGLONG waited = GetTickCount64() - before;
    const std::int32_t third = shutdown_of_module();
    char line[128];
    std::snprintf(line, sizeof line, "second_shutdown: result=%d waited_ms=%llu\nthird_shutdown: result=%d\n",
                  static_cast<int>(second), static_cast<unsigned long long>(waited), static_cast<int>(third));
    say(line);
    return 0;
}

void deliver_ctrl_c() {
    const HMODULE kernelbase = GetModuleHandleW(L"kernelbase.dll");
    const auto routine = kernelbase == nullptr ? nullptr
                                               : reinterpret_cast<LPTHREAD_START_ROUTINE>(reinterpret_cast<void*>(
                                                     GetProcAddress(kernelbase, "CtrlRoutine")));
    if (routine == nullptr) {
        say("ctrl_c: no event routine\n");
        return;
    }
    const HANDLE thread = CreateThread(nullptr, 0, routine, reinterpret_cast<void*>(static_cast<ULONG_PTR>(CTRL_C_EVENT)),
                                       0, nullptr);
    if (thread == nullptr) {
        say("ctrl_c: no thread\n");
        return;
    }
    const DWORD waited = WaitForSingleObject(thread, 10000);
    CloseHandle(thread);
    say(waited == WAIT_OBJECT_0 ? "ctrl_c: survived\n" : "ctrl_c: still running\n");
}

} // namespace

extern "C" __declspec(dllexport) int tw_standin_probe(void) {
    char dll[MAX_PATH] = {};
    if (!environment_set("TW_SECOND_SHUTDOWN", dll, sizeof dll)) return 0;
    const HMODULE module = GetModuleHandleA(dll);
    shutdown_of_module = module == nullptr ? nullptr
                                           : reinterpret_cast<shutdown_fn>(reinterpret_cast<void*>(
                                                 GetProcAddress(module, "twmod_shutdown")));
    wchar_t name[64];
    std::swprintf(name, 64, L"Local\\tw_misbehave_stop_%lu", GetCurrentProcessId());
    stop_seen = CreateEventW(nullptr, TRUE, FALSE, name);
    if (shutdown_of_module == nullptr || stop_seen == nullptr) return 1;
    caller = CreateThread(nullptr, 0, second_caller, nullptr, 0, nullptr);
    return caller != nullptr ? 0 : 1;
}

static void report_watched_modules() {
    char list[1024] = {};
    if (!environment_set("TW_WATCH_MODULES", list, sizeof list)) return;
    for (char* name = list; *name != '\0';) {
        char* comma = std::strchr(name, ',');
        if (comma != nullptr) *comma = '\0';
        char line[MAX_PATH + 48];
        std::snprintf(line, sizeof line, "module: %s mapped=%s\n", name, GetModuleHandleA(name) != nullptr ? "yes" : "no");
        say(line);
        if (comma == nullptr) break;
        name = comma + 1;
    }
}

extern "C" __declspec(dllexport) int tw_standin_probe_final(void) {
    // The second caller's lines come before the process ends.
    if (caller != nullptr && WaitForSingleObject(caller, 30000) != WAIT_OBJECT_0) say("second_shutdown: still waiting\n");
    report_watched_modules();
    char value[8] = {};
    if (environment_set("TW_CTRL_C", value, sizeof value) && value[0] == '1') deliver_ctrl_c();
    return 0;
}
