// A fake mod module for the launcher's tests: it exports the four twmod_ functions and
// records what happens to it in the file named by TW_FAKE_MOD_RECORD, one line per event:
//   attach <name> | shutdown <name> after_ms=<ms since attach> status_calls=<n>
//   detach <name> unload|exit
// <name> is the DLL's file name without extension, so copies under other names are told
// apart. Its status is state -1 "checking" (sequence 1) for the first 300 ms, then state 0
// "fake running" (sequence 2), and after twmod_shutdown state 2 "fake stopped" (sequence 3).
// TW_FAKE_MOD_SHUTDOWN ("fake_a=0;fake_b=3") sets the shutdown result per name (default 0).
// TW_FAKE_MOD_LEAVE ("fake_a=text+mark+code") makes twmod_shutdown leave traces in the game:
// a changed text, a mark on the third object, a changed byte just behind the per-frame function.
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "standin/build_descriptor.hpp"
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

// This module's value in a "name=value;name=value" variable, "" when it has none.
std::string configured(const char* variable) {
    char list[512] = {};
    const DWORD n = GetEnvironmentVariableA(variable, list, sizeof list);
    if (n == 0 || n >= sizeof list) return {};
    const std::string all = std::string(";") + list + ";";
    const std::string key = std::string(";") + module_name + "=";
    const auto at = all.find(key);
    if (at == std::string::npos) return {};
    const auto from = at + key.size();
    return all.substr(from, all.find(';', from) - from);
}

std::int32_t configured_shutdown_result() { return std::atoi(configured("TW_FAKE_MOD_SHUTDOWN").c_str()); }

void leave_traces() {
    const std::string what = configured("TW_FAKE_MOD_LEAVE");
    if (what.empty()) return;
    using build_fn = const tw::standin::build_descriptor* (*)();
    HMODULE host = GetModuleHandleW(L"tidewright_game.dll");
    auto standin_build = host == nullptr ? nullptr
                                         : reinterpret_cast<build_fn>(reinterpret_cast<void*>(
                                               GetProcAddress(host, "standin_build")));
    const tw::standin::build_descriptor* build = standin_build != nullptr ? standin_build() : nullptr;
    if (build == nullptr) return;
    auto* base = reinterpret_cast<unsigned char*>(GetModuleHandleW(nullptr));
    if (what.find("text") != std::string::npos) {
        using assign_fn = void* (*)(void*, const char*);
        auto* assign = reinterpret_cast<assign_fn>(base + build->text_assign_function_rva);
        assign(base + build->text_structure_rva[1] + 16, "Fake Settings");
    }
    if (what.find("mark") != std::string::npos) {
        const std::uint64_t mark = 0x5A;
        std::memcpy(base + build->markable_object_table_rva + 2 * build->markable_object_stride + 216, &mark, 8);
    }
    if (what.find("code") != std::string::npos) {
        unsigned char* at = base + build->per_frame_function_rva + build->per_frame_function_size + 1;
        DWORD old = 0;
        if (VirtualProtect(at, 1, PAGE_EXECUTE_READWRITE, &old)) {
            *at = 0x90;
            VirtualProtect(at, 1, old, &old);
        }
    }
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
    leave_traces();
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
