// A probe DLL for the stand-in game: two modules, each with its own copy of the hooks (the
// churn module under two file names), place and remove a function hook on the game's
// arithmetic function at the same time, from two threads, while the game runs its frames.
// Every placement must succeed, the stub regions of each stay few, and once both were stopped
// and unloaded the committed executable memory is back to what it was before them but for the
// regions that the unloads could not prove free (two at most). One line per check: "stub-churn: <name> ok|FAIL <detail>"; the result is the
// number of failed checks.
#include <windows.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <thread>

#include "tests/support/standin_game.hpp"

namespace {

constexpr unsigned churn_ms = 8000;
// More than five regions' worth of blocks (20 a region) if each cycle kept one. Two modules
// stopping the threads for each placement beside a busy machine's other games made only some
// 80 cycles in 8 s: the churn goes on past churn_ms until this many, for last_ms at most.
constexpr long least_cycles = 100;
constexpr unsigned last_ms = 60000;
constexpr long long one_region_kb = 64;

int failures = 0;

void say(const std::string& line) {
    const std::string text = line + "\n";
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

void check(const std::string& name, bool ok, const std::string& detail = {}) {
    if (!ok) ++failures;
    say("stub-churn: " + name + (ok ? " ok " : " FAIL ") + detail);
}

// Committed private memory that can be executed, in KB: where hook stubs live.
long long executable_kb() {
    constexpr DWORD executable = PAGE_EXECUTE | PAGE_EXECUTE_READ | PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
    long long kb = 0;
    std::uintptr_t address = 0;
    MEMORY_BASIC_INFORMATION info{};
    while (VirtualQuery(reinterpret_cast<void*>(address), &info, sizeof info) == sizeof info) {
        if (info.State == MEM_COMMIT && info.Type == MEM_PRIVATE && (info.Protect & executable) != 0)
            kb += static_cast<long long>(info.RegionSize / 1024);
        const std::uintptr_t next = reinterpret_cast<std::uintptr_t>(info.BaseAddress) + info.RegionSize;
        if (next <= address) break;
        address = next;
    }
    return kb;
}

using churn_fn = long (*)(void*, unsigned, long, unsigned, long*, long*);
using stop_fn = std::uint64_t (*)();

template <class T>
T export_of(HMODULE module, const char* name) {
    return reinterpret_cast<T>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

struct churning_module {
    std::wstring file;
    HMODULE module = nullptr;
    long cycles = 0, refused = 0, most_regions = 0;
};

} // namespace

extern "C" __declspec(dllexport) int tw_standin_probe(void) {
    const tw::standin::build_descriptor* build = standin_probe::running_build();
    check("descriptor", build != nullptr);
    if (build == nullptr) return failures;
    auto* base = reinterpret_cast<std::uint8_t*>(GetModuleHandleW(nullptr));
    std::uint8_t* target = base + build->arithmetic_function_rva;
    std::uint8_t original[16];
    std::memcpy(original, target, sizeof original);
    const auto* counter = reinterpret_cast<const volatile std::uint64_t*>(base + build->frame_counter_rva);

    wchar_t exe[MAX_PATH] = {};
    const DWORD length = GetModuleFileNameW(nullptr, exe, MAX_PATH);
    std::wstring folder(exe, length);
    folder.resize(folder.find_last_of(L'\\') + 1);
    const long long before_kb = executable_kb();
    churning_module mods[2];
    for (int i = 0; i < 2; ++i) {
        mods[i].file = folder + L"stub_churn_module_" + std::to_wstring(GetCurrentProcessId()) + L"_" +
                       std::to_wstring(i) + L".dll";
        CopyFileW((folder + L"hooks_churn_module.dll").c_str(), mods[i].file.c_str(), FALSE);
        mods[i].module = LoadLibraryW(mods[i].file.c_str());
        check("load_" + std::to_string(i), mods[i].module != nullptr);
        if (mods[i].module == nullptr) return failures;
    }
    const std::uint64_t frames_before = *counter;
    std::thread threads[2];
    for (int i = 0; i < 2; ++i)
        threads[i] = std::thread([&, i] {
            auto churn = export_of<churn_fn>(mods[i].module, "churn");
            mods[i].cycles = churn(target, churn_ms, least_cycles, last_ms, &mods[i].refused, &mods[i].most_regions);
        });
    for (std::thread& t : threads) t.join();
    for (int i = 0; i < 2; ++i) {
        const std::string name = std::to_string(i);
        check("cycles_" + name, mods[i].cycles >= least_cycles, "cycles=" + std::to_string(mods[i].cycles));
        check("every_placement_" + name, mods[i].refused == 0, "refused=" + std::to_string(mods[i].refused));
        check("regions_" + name, mods[i].most_regions <= 2, "most_regions=" + std::to_string(mods[i].most_regions));
    }
    check("frames_during_churn", *counter > frames_before + 10,
          "frames=" + std::to_string(*counter - frames_before));
    const long long churned_kb = executable_kb();
    for (churning_module& mod : mods) {
        export_of<stop_fn>(mod.module, "stop")();
        FreeLibrary(mod.module);
        DeleteFileW(mod.file.c_str());
    }
    const long long after_kb = executable_kb();
    // The first module's region stays (the second's chain still led into it when it went), and
    // the second's may stay too when the game's thread was passing through its stub at the
    // unload's one look: two regions at most, where a block kept per cycle left 30 or more.
    check("executable_memory_back", after_kb - before_kb <= 2 * one_region_kb,
          "before_kb=" + std::to_string(before_kb) + " during_kb=" + std::to_string(churned_kb) +
              " after_kb=" + std::to_string(after_kb));
    check("game_bytes", std::memcmp(target, original, sizeof original) == 0);
    const std::uint64_t seen = *counter;
    const ULONGLONG deadline = GetTickCount64() + 20000;
    while (*counter < seen + 10 && GetTickCount64() < deadline) Sleep(1);
    check("game_runs_after", *counter >= seen + 10);
    return failures;
}
