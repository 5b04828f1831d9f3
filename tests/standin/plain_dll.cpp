// A DLL without twmod_ exports, for the launcher's tests: it records "attach <name>" and
// "detach <name> unload|exit" in the file named by TW_FAKE_MOD_RECORD (as the fake mod does).
#include <windows.h>

#include <cstring>
#include <string>

namespace {

void record(HMODULE self, const char* event, const char* tail) {
    char path[MAX_PATH * 2] = {};
    const DWORD n = GetEnvironmentVariableA("TW_FAKE_MOD_RECORD", path, sizeof path);
    if (n == 0 || n >= sizeof path) return;
    char file[MAX_PATH * 2] = {};
    GetModuleFileNameA(self, file, sizeof file);
    const char* base = std::strrchr(file, '\\');
    std::string name(base != nullptr ? base + 1 : file);
    if (const auto dot = name.rfind('.'); dot != std::string::npos) name.resize(dot);
    const std::string line = std::string(event) + " " + name + tail + "\n";
    HANDLE f = CreateFileA(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    WriteFile(f, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    CloseHandle(f);
}

} // namespace

extern "C" __declspec(dllexport) int standin_plain_value(void) { return 7; }

BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, LPVOID reserved) {
    if (reason == DLL_PROCESS_ATTACH) {
        DisableThreadLibraryCalls(self);
        record(self, "attach", "");
    } else if (reason == DLL_PROCESS_DETACH) {
        record(self, "detach", reserved == nullptr ? " unload" : " exit");
    }
    return TRUE;
}
