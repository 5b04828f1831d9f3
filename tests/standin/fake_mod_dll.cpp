// A fake mod module for the launcher's tests: it exports the four twmod_ functions and
// records what happens to it in the file named by TW_FAKE_MOD_RECORD, one line per event:
//   attach <name> | shutdown <name> after_ms=<ms since attach> status_calls=<n>
//   detach <name> unload|exit
// <name> is the DLL's file name without extension, so copies under other names are told
// apart. Its status is state -1 "checking" (sequence 1) for the first 300 ms, then state 0
// "fake running" (sequence 2), and after twmod_shutdown state 2 "fake stopped" (sequence 3).
// TW_FAKE_MOD_SHUTDOWN ("fake_a=0;fake_b=3") sets the shutdown result per name (default 0).
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tw/launcher.h"

namespace {

char module_name[64] = "fake";
std::chrono::steady_clock::time_point attached_at;
std::atomic<bool> shut_down{false};
std::atomic<unsigned> status_calls{0};
constexpr auto running_after = std::chrono::milliseconds(300);

void record(const std::string& line) {
    char path[MAX_PATH * 2] = {};
    const DWORD n = GetEnvironmentVariableA("TW_FAKE_MOD_RECORD", path, sizeof path);
    if (n == 0 || n >= sizeof path) return;
    HANDLE f = CreateFileA(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE) return;
    const std::string text = line + "\n";
    DWORD written = 0;
    WriteFile(f, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    CloseHandle(f);
}

void learn_name(HMODULE self) {
    char path[MAX_PATH * 2] = {};
    GetModuleFileNameA(self, path, sizeof path);
    const char* base = std::strrchr(path, '\\');
    base = base != nullptr ? base + 1 : path;
    std::string name(base);
    if (const auto dot = name.rfind('.'); dot != std::string::npos) name.resize(dot);
    std::strncpy(module_name, name.c_str(), sizeof module_name - 1);
}

std::int32_t configured_shutdown_result() {
    char list[512] = {};
    const DWORD n = GetEnvironmentVariableA("TW_FAKE_MOD_SHUTDOWN", list, sizeof list);
    if (n == 0 || n >= sizeof list) return 0;
    const std::string all = std::string(";") + list + ";";
    const std::string key = std::string(";") + module_name + "=";
    const auto at = all.find(key);
    return at == std::string::npos ? 0 : std::atoi(all.c_str() + at + key.size());
}

} // namespace

extern "C" __declspec(dllexport) const char* twmod_name(void) { return module_name; }

extern "C" __declspec(dllexport) std::int32_t twmod_status(void* buffer, std::uint32_t size) {
    if (buffer == nullptr || size < TWMOD_STATUS_HEAD_SIZE) return 0;
    ++status_calls;
    mod_status s{};
    s.size = TWMOD_STATUS_SIZE;
    s.version = TWMOD_STATUS_VERSION;
    const char* message;
    if (shut_down) {
        s.state = TWMOD_STATE_STOPPED;
        s.sequence = 3;
        message = "fake stopped";
    } else if (std::chrono::steady_clock::now() - attached_at >= running_after) {
        s.state = TWMOD_STATE_RUNNING;
        s.sequence = 2;
        message = "fake running";
    } else {
        s.state = TWMOD_STATE_NOT_PUBLISHED;
        s.sequence = 1;
        message = "checking";
    }
    std::strncpy(s.message, message, sizeof s.message - 1);
    const std::uint32_t n = size < TWMOD_STATUS_SIZE ? size : TWMOD_STATUS_SIZE;
    std::memcpy(buffer, &s, n);
    static_cast<mod_status*>(buffer)->size = n;
    return 1;
}

extern "C" __declspec(dllexport) void* twmod_service(const char*, std::uint32_t, std::uint32_t* out_version) {
    if (out_version != nullptr) *out_version = 0;
    return nullptr;
}

extern "C" __declspec(dllexport) std::int32_t twmod_shutdown(void) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                          attached_at).count();
    record(std::string("shutdown ") + module_name + " after_ms=" + std::to_string(ms) +
           " status_calls=" + std::to_string(status_calls.load()));
    shut_down = true;
    return configured_shutdown_result();
}

BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, LPVOID reserved) {
    if (reason == DLL_PROCESS_ATTACH) {
        DisableThreadLibraryCalls(self);
        attached_at = std::chrono::steady_clock::now();
        learn_name(self);
        record(std::string("attach ") + module_name);
    } else if (reason == DLL_PROCESS_DETACH) {
        record(std::string("detach ") + module_name + (reserved == nullptr ? " unload" : " exit"));
    }
    return TRUE;
}
