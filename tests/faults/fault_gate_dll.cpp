// Loaded by the stand-in game before a mod module: its entry point tells the test (event
// "Local\tw_fault_loaded_<suffix>", suffix in TW_FAULT_EVENTS) that the game runs, and waits
// until the test has done its part ("Local\tw_fault_go_<suffix>", at most 60 s), so that the
// mod module loaded next finds the game's files as the test left them. Links nothing of the
// runtime.
#include <windows.h>

#include <string>

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    if (reason != DLL_PROCESS_ATTACH) return TRUE;
    wchar_t suffix[64] = {};
    if (GetEnvironmentVariableW(L"TW_FAULT_EVENTS", suffix, 64) == 0) return TRUE;
    const HANDLE loaded = OpenEventW(EVENT_MODIFY_STATE, FALSE, (std::wstring(L"Local\\tw_fault_loaded_") + suffix).c_str());
    const HANDLE go = OpenEventW(SYNCHRONIZE, FALSE, (std::wstring(L"Local\\tw_fault_go_") + suffix).c_str());
    if (loaded != nullptr && go != nullptr) {
        SetEvent(loaded);
        WaitForSingleObject(go, 60000);
    }
    if (loaded != nullptr) CloseHandle(loaded);
    if (go != nullptr) CloseHandle(go);
    return TRUE;
}
