// A probe DLL for the stand-in game, with its own copy of the hooks: places and removes a hook
// on the game's per-frame function up to 2,400 times while the game thread runs the function
// about every millisecond. Every placement must succeed, the stubs must come from a handful of
// blocks (without reuse each cycle takes a new one, and after 1024 regions of 20 every
// placement fails), the committed executable memory must stay flat, and the last hook must
// still work and go. (A cycle takes 1-3 ms under Wine, so the full 20,480 are left to a manual
// run: raise cycles.)
// One line per check: "stub-reuse: <name> ok|FAIL <detail>"; the result is the number of
// failed checks.
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include "runtime/hooks/patching/hook_chain.hpp"
#include "runtime/hooks/registry/hook_install.hpp"
#include "runtime/hooks/registry/hook_removal.hpp"
#include "tests/hooks/test_threads.hpp"
#include "tests/support/standin_game.hpp"

namespace {

// Fifty regions' worth of blocks. A busy machine may take long (each cycle stops the game's
// threads twice): the cycles end at a deadline on the clock, and at least ten regions' worth
// must have run by then, which without reuse would already take 480 blocks and 640 KB.
constexpr long cycles = 48 * 50;
constexpr long least_cycles = 48 * 10;
constexpr ULONGLONG cycles_deadline_ms = 120000;

int failures = 0;

void say(const std::string& line) {
    const std::string text = line + "\n";
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

void check(const char* name, bool ok, const std::string& detail = {}) {
    if (!ok) ++failures;
    say(std::string("stub-reuse: ") + name + (ok ? " ok " : " FAIL ") + detail);
}

std::atomic<long> runs{0};
void count_run(tw::mod::hook_context*, std::uintptr_t) { runs.fetch_add(1); }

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

} // namespace

extern "C" __declspec(dllexport) int tw_standin_probe(void) {
    std::uint8_t* const target = standin_probe::per_frame().function;
    check("descriptor", target != nullptr);
    if (target == nullptr) return failures;
    std::uint8_t original[16];
    std::memcpy(original, target, sizeof original);
    const auto target_address = reinterpret_cast<std::uint64_t>(target);

    // The first cycle sets up what a load keeps (the first region, the thread-stopping helper).
    std::string text;
    std::int32_t result = tw::hooks::install_hook(target, count_run, 0, text);
    check("first install", result == 0, "result=" + std::to_string(result) + " text=" + text);
    if (result != 0) return failures;
    tw::hooks::remove_hook(target, text);
    const long long before_kb = executable_kb();

    std::set<std::uint64_t> stubs;
    long done = 0, refused = 0, not_removed = 0;
    std::string first_refusal;
    const ULONGLONG deadline = GetTickCount64() + cycles_deadline_ms;
    for (; done < cycles && GetTickCount64() < deadline; ++done) {
        result = tw::hooks::install_hook(target, count_run, 0, text);
        if (result != 0) {
            if (refused++ == 0)
                first_refusal = "cycle " + std::to_string(done + 1) + ": result=" + std::to_string(result) + " text=" + text;
            continue;
        }
        stubs.insert(tw::hooks::jump_destination(target_address, target));
        if (tw::hooks::remove_hook(target, text) != 0) ++not_removed;
    }
    const long long after_kb = executable_kb();
    check("cycles", done >= least_cycles, "done=" + std::to_string(done) + " of " + std::to_string(cycles));
    check("every install", refused == 0, "refused=" + std::to_string(refused) + " " + first_refusal);
    check("every removal", not_removed == 0, "not_removed=" + std::to_string(not_removed));
    // A block held back now and then (a thread inside it at the look) costs another region at
    // most.
    constexpr std::size_t blocks_per_region = 64 * 1024 / tw::hooks::stub_block_size;
    check("blocks reused", !stubs.empty() && stubs.size() <= 4 * blocks_per_region,
          "distinct_stubs=" + std::to_string(stubs.size()));
    check("executable memory flat", after_kb - before_kb <= 4 * 64,
          "before_kb=" + std::to_string(before_kb) + " after_kb=" + std::to_string(after_kb));
    check("bytes after the cycles", std::memcmp(target, original, sizeof original) == 0);

    // The hook placed after all that still runs its callback and goes cleanly.
    const long seen = runs.load();
    result = tw::hooks::install_hook(target, count_run, 0, text);
    check("last install", result == 0, "result=" + std::to_string(result) + " text=" + text);
    const bool ran = hooks_test::wait_until([&] { return runs.load() > seen + 20; });
    check("last hook runs", ran, "runs=" + std::to_string(runs.load() - seen));
    check("removed", tw::hooks::remove_all_hooks(2000) == 1);
    check("bytes", std::memcmp(target, original, sizeof original) == 0);
    return failures;
}
