// Benchmark probe, loaded by the stand-in client: loads, shuts down and unloads a mod module
// 200 times in this one game process, for mrox_gly, a mod hooking the per-frame function and
// the mod using every runtime feature, and prints what each cycle leaves behind: threads,
// handles, committed private memory and the executable part of it, side by side.
//   tidewright64.exe --run-ms 0 bench_reload_probe.dll   (in build/bin, under cmake/wine-run.sh)
#include <windows.h>
#include <tlhelp32.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/support/reload_cycle.hpp"

namespace {

constexpr int cycles = 200;
constexpr int row_every = 20;

struct sample {
    long threads = 0;
    long handles = 0;
    long long private_kb = 0; // committed private memory
    long long exec_kb = 0;    // of which executable (hook stubs live there)
};

using reload_test::open_handles;
using reload_test::reload_mod;
using reload_test::run_cycle;

constexpr std::array<reload_mod, 3> mods{{
    {L"mrox_gly.dll", "mrox_gly", 20, nullptr},
    {L"test_frame_hook_mod.dll", "frame hook", 5, "frame_hook_mod_frames"},
    {L"test_features_mod.dll", "features", 150, nullptr},
}};

long thread_count() {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return -1;
    long n = 0;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    const DWORD self = GetCurrentProcessId();
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
        if (entry.th32OwnerProcessID == self) ++n;
    CloseHandle(snapshot);
    return n;
}

sample measure() {
    sample s;
    s.threads = thread_count();
    s.handles = static_cast<long>(open_handles().size());
    constexpr DWORD executable = PAGE_EXECUTE | PAGE_EXECUTE_READ | PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
    std::uintptr_t address = 0;
    MEMORY_BASIC_INFORMATION info{};
    while (VirtualQuery(reinterpret_cast<void*>(address), &info, sizeof info) == sizeof info) {
        if (info.State == MEM_COMMIT && info.Type == MEM_PRIVATE) {
            s.private_kb += static_cast<long long>(info.RegionSize / 1024);
            if ((info.Protect & executable) != 0) s.exec_kb += static_cast<long long>(info.RegionSize / 1024);
        }
        const std::uintptr_t next = reinterpret_cast<std::uintptr_t>(info.BaseAddress) + info.RegionSize;
        if (next <= address) break;
        address = next;
    }
    return s;
}

// The kernel object type of a handle ("Event", "Mutant", "Thread", "File"...).
std::string handle_type(std::uintptr_t value) {
    using query_fn = LONG(WINAPI*)(HANDLE, int, void*, ULONG, ULONG*);
    static const auto query = reinterpret_cast<query_fn>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryObject")));
    if (query == nullptr) return "?";
    alignas(8) unsigned char buffer[1024] = {};
    constexpr int object_type_information = 2;
    if (query(reinterpret_cast<HANDLE>(value), object_type_information, buffer, sizeof buffer, nullptr) < 0)
        return "?";
    // The answer starts with the type's name as a UNICODE_STRING (length in bytes, buffer).
    USHORT bytes = 0;
    const wchar_t* name = nullptr;
    std::memcpy(&bytes, buffer, sizeof bytes);
    std::memcpy(&name, buffer + 8, sizeof name);
    std::string text;
    for (USHORT i = 0; name != nullptr && i < bytes / 2; ++i) text += static_cast<char>(name[i]);
    return text.empty() ? "?" : text;
}

// "Event 200, Mutant 400": the handles of now that were not open before, counted by type.
std::string new_handles_by_type(const std::set<std::uintptr_t>& before, const std::set<std::uintptr_t>& now) {
    std::map<std::string, int> counts;
    for (std::uintptr_t value : now) {
        if (before.count(value) != 0) continue;
        std::string type = handle_type(value);
        // Whose thread: a handle to a thread still running here (this one, the game's) is a
        // duplicate some library keeps for it, one to an ended thread was never closed.
        if (type == "Thread") {
            const HANDLE thread = reinterpret_cast<HANDLE>(value);
            if (GetThreadId(thread) == GetCurrentThreadId()) type += " (of the launcher's thread)";
            else if (WaitForSingleObject(thread, 0) == WAIT_OBJECT_0) type += " (ended)";
            else type += " (running)";
        }
        ++counts[type];
    }
    std::string text;
    for (const auto& [type, n] : counts) text += (text.empty() ? "" : ", ") + type + " " + std::to_string(n);
    return text.empty() ? "none" : text;
}

void out(const std::string& text) {
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

struct series {
    sample baseline;
    std::vector<sample> after; // after each cycle
    int failures = 0;
    std::string first_failure;
    double ms_per_cycle = 0;
    std::string new_handles;
};

series run_mod(const reload_mod& mod) {
    series r;
    std::string why;
    // The first load sets up what a process keeps once (the loader's own tables, the log's
    // session, the console); the cycles measure from there.
    if (!run_cycle(mod, why)) ++r.failures, r.first_failure = why;
    r.baseline = measure();
    const std::set<std::uintptr_t> handles_before = open_handles();
    ULONGLONG cycle_ms = 0;
    for (int i = 0; i < cycles; ++i) {
        const ULONGLONG start = GetTickCount64();
        const bool ok = run_cycle(mod, why);
        cycle_ms += GetTickCount64() - start;
        if (!ok) {
            if (r.failures++ == 0) r.first_failure = "cycle " + std::to_string(i + 1) + ": " + why;
        }
        r.after.push_back(measure());
    }
    r.ms_per_cycle = static_cast<double>(cycle_ms) / cycles;
    r.new_handles = new_handles_by_type(handles_before, open_handles());
    return r;
}

std::string cell(const sample& now, const sample& base) {
    char text[80];
    std::snprintf(text, sizeof text, "%+5ld %+6ld %+8lld %+6lld", now.threads - base.threads,
                  now.handles - base.handles, now.private_kb - base.private_kb, now.exec_kb - base.exec_kb);
    return text;
}

} // namespace

extern "C" __declspec(dllexport) int tw_standin_probe(void) {
    std::vector<series> results;
    for (const reload_mod& mod : mods) results.push_back(run_mod(mod));

    std::string text = "bench_reload: change since the first cycle (threads, handles, committed private KB, of it executable KB)\n";
    text += "bench_reload: cycle";
    for (const reload_mod& mod : mods) {
        char head[80];
        std::snprintf(head, sizeof head, " | %-28s", mod.label);
        text += head;
    }
    text += "\n";
    for (int i = 0; i < cycles; ++i) {
        if (i != 0 && (i + 1) % row_every != 0) continue;
        char row[32];
        std::snprintf(row, sizeof row, "bench_reload: %5d", i + 1);
        text += row;
        for (const series& r : results) text += " | " + cell(r.after[i], r.baseline);
        text += "\n";
    }
    int failures = 0;
    for (std::size_t m = 0; m < mods.size(); ++m) {
        const series& r = results[m];
        const sample& last = r.after.back();
        char line[512];
        std::snprintf(line, sizeof line,
                      "bench_reload: %s per cycle: threads %+.2f, handles %+.2f, private %+.1f KB, executable %+.1f KB; "
                      "%.1f ms per cycle; failures %d%s%s\n",
                      mods[m].label, static_cast<double>(last.threads - r.baseline.threads) / cycles,
                      static_cast<double>(last.handles - r.baseline.handles) / cycles,
                      static_cast<double>(last.private_kb - r.baseline.private_kb) / cycles,
                      static_cast<double>(last.exec_kb - r.baseline.exec_kb) / cycles, r.ms_per_cycle, r.failures,
                      r.failures != 0 ? " - first: " : "", r.first_failure.c_str());
        text += line;
        text += "bench_reload: " + std::string(mods[m].label) + " handles left by the cycles: " + r.new_handles + "\n";
        failures += r.failures;
    }
    out(text);
    return failures;
}
