// A plain DLL (no mod) whose DllMain faults on attach: the loader takes the fault and
// LoadLibrary fails.
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        volatile int* nothing = nullptr;
        return *nothing;
    }
    return TRUE;
}
