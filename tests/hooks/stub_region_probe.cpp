// A probe DLL for the stand-in game: loads two or three copies of a mod module that hooks the
// game's per-frame function (each copy a module with its own runtime, stacked on the one
// function), then shuts down and unloads them in every order. After each unload it asks the
// platform whether the unloaded module's stub region is still there:
//   - it must stay while a mod placed later is still loaded: that mod's stub jumps on into it;
//   - it must be gone when every mod placed later was unloaded before it, from the top down:
//     nothing leads into it any more. (When a mod above it went while something still lay on
//     top of that one, its dead pass-through stub stays mapped and still jumps into this one,
//     so this one stays too.)
// The game must run its frames after every unload, the mods still loaded must keep counting,
// and once all are gone the function's bytes must be the game's own. One line per check:
// "stub-region: <name> ok|FAIL <detail>"; the result is the number of failed checks.
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/reload_cycle.hpp"
#include "tests/support/standin_game.hpp"

namespace {

using reload_test::before;
using reload_test::export_of;

int failures = 0;

void say(const std::string& line) {
    const std::string text = line + "\n";
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

void check(const std::string& name, bool ok, const std::string& detail = {}) {
    if (!ok) ++failures;
    say("stub-region: " + name + (ok ? " ok " : " FAIL ") + detail);
}

std::uint8_t* target = nullptr;
const volatile std::uint64_t* frame_counter = nullptr;

// Where the jmp rel32 at the target leads, or 0.
std::uint64_t target_jump() {
    if (target[0] != 0xE9) return 0;
    std::int32_t rel = 0;
    std::memcpy(&rel, target + 1, 4);
    return reinterpret_cast<std::uint64_t>(target) + 5 + static_cast<std::int64_t>(rel);
}

bool committed(std::uint64_t address) {
    MEMORY_BASIC_INFORMATION info{};
    return VirtualQuery(reinterpret_cast<void*>(address), &info, sizeof info) == sizeof info &&
           info.State == MEM_COMMIT;
}

using counter_fn = unsigned long long (*)();

// Whether counter moves on within a generous deadline.
bool moves(counter_fn counter) {
    const unsigned long long start = counter();
    const ULONGLONG deadline = GetTickCount64() + 20000;
    while (counter() <= start + 3 && before(deadline)) Sleep(1);
    return counter() > start + 3;
}

unsigned long long game_frames() { return *frame_counter; }

struct loaded_mod {
    std::wstring file;
    HMODULE module = nullptr;
    counter_fn frames = nullptr;
    std::uint64_t stub = 0;
    bool gone = false;
};

bool load(loaded_mod& mod, std::string& why) {
    mod.module = LoadLibraryW(mod.file.c_str());
    if (mod.module == nullptr) return why = "LoadLibrary failed", false;
    auto status = export_of<twmod_status_fn>(mod.module, TWMOD_EXPORT_STATUS);
    mod.frames = export_of<counter_fn>(mod.module, "frame_hook_mod_frames");
    if (status == nullptr || mod.frames == nullptr) return why = "not the frame hook mod", false;
    const ULONGLONG deadline = GetTickCount64() + 20000;
    mod_status s{};
    while (status(&s, sizeof s) != 0 && s.state == TWMOD_STATE_NOT_PUBLISHED && before(deadline)) Sleep(1);
    if (s.state != TWMOD_STATE_RUNNING) return why = "never running", false;
    while (mod.frames() == 0 && before(deadline)) Sleep(1);
    if (mod.frames() == 0) return why = "its hook never ran", false;
    mod.stub = target_jump();
    return true;
}

bool unload(loaded_mod& mod, std::string& why) {
    auto shutdown = export_of<twmod_shutdown_fn>(mod.module, TWMOD_EXPORT_SHUTDOWN);
    const std::int32_t result = shutdown != nullptr ? shutdown() : -1;
    FreeLibrary(mod.module);
    mod.gone = true;
    const ULONGLONG deadline = GetTickCount64() + 20000;
    while (GetModuleHandleW(mod.file.c_str()) != nullptr && before(deadline)) Sleep(1);
    if (result != TWMOD_SHUTDOWN_CLEAN) return why = "shutdown result " + std::to_string(result), false;
    if (GetModuleHandleW(mod.file.c_str()) != nullptr) return why = "still mapped", false;
    return true;
}

std::string order_name(const std::vector<int>& order) {
    std::string name;
    for (int i : order) name += static_cast<char>('A' + i);
    return name;
}

void run_order(const std::vector<std::wstring>& files, const std::vector<int>& order) {
    const std::string name = std::to_string(files.size()) + "_mods_unloaded_" + order_name(order);
    std::uint8_t original[16];
    std::memcpy(original, target, sizeof original);
    std::vector<loaded_mod> mods(files.size());
    std::string why;
    for (std::size_t i = 0; i < mods.size(); ++i) {
        mods[i].file = files[i];
        const std::uint64_t below = i == 0 ? 0 : mods[i - 1].stub;
        const bool ok = load(mods[i], why) && mods[i].stub != 0 && mods[i].stub != below;
        check(name + " load_" + static_cast<char>('A' + i), ok, why);
        if (!ok) {
            for (loaded_mod& mod : mods)
                if (mod.module != nullptr && !mod.gone) unload(mod, why);
            return;
        }
    }
    std::vector<int> unloaded; // in the order they went
    for (int i : order) {
        const bool ok = unload(mods[i], why);
        check(name + " unload_" + static_cast<char>('A' + i), ok, why);
        // The mods above i, from the top down, all went before i: then nothing leads into its stub.
        bool top_down = true;
        for (std::size_t above = i + 1, seen = unloaded.size(); above < mods.size(); ++above) {
            const auto at = std::find(unloaded.begin(), unloaded.end(), static_cast<int>(above));
            if (at == unloaded.end() || static_cast<std::size_t>(at - unloaded.begin()) > seen) {
                top_down = false;
                break;
            }
            seen = static_cast<std::size_t>(at - unloaded.begin());
        }
        unloaded.push_back(i);
        const bool stays = committed(mods[i].stub);
        check(name + " region_of_" + static_cast<char>('A' + i), stays != top_down,
              std::string(top_down ? "expected gone" : "expected kept") + (stays ? ", committed" : ", free"));
        check(name + " game_runs_after_" + static_cast<char>('A' + i), moves(game_frames));
        for (loaded_mod& other : mods)
            if (!other.gone) check(name + " still_counting", moves(other.frames));
    }
    check(name + " game_bytes", std::memcmp(target, original, sizeof original) == 0);
}

} // namespace

extern "C" __declspec(dllexport) int tw_standin_probe(void) {
    const standin_probe::per_frame_places places = standin_probe::per_frame();
    check("descriptor", places.function != nullptr);
    if (places.function == nullptr) return failures;
    target = places.function;
    frame_counter = places.frame_counter;

    // Copies of the mod under names of this process's own: separate modules, each with its
    // own runtime, and no clash with another game process running this probe.
    wchar_t exe[MAX_PATH] = {};
    const DWORD length = GetModuleFileNameW(nullptr, exe, MAX_PATH);
    std::wstring folder(exe, length);
    folder.resize(folder.find_last_of(L'\\') + 1);
    std::vector<std::wstring> files;
    for (int i = 0; i < 3; ++i) {
        const std::wstring file = folder + L"stub_region_mod_" + std::to_wstring(GetCurrentProcessId()) + L"_" +
                                  std::to_wstring(i) + L".dll";
        check("copy", CopyFileW((folder + L"test_frame_hook_mod.dll").c_str(), file.c_str(), FALSE) != FALSE);
        files.push_back(file);
    }
    for (std::vector<int> order : {std::vector<int>{0, 1}, std::vector<int>{1, 0}})
        run_order({files[0], files[1]}, order);
    std::vector<int> order{0, 1, 2};
    do {
        run_order(files, order);
    } while (std::next_permutation(order.begin(), order.end()));
    for (const std::wstring& file : files) DeleteFileW(file.c_str());
    return failures;
}
