// Cost of placing a hook: install + remove of a hook on a small function, next to the parts
// that look at the target before anything is written: reading up to 4 KB of code behind it
// (page checks included), finding the start of the target's function in the unwind tables, and
// planning the patch with the scan of the code that follows for branches into it, on a small
// function and on compiled functions of this program; the check that the target starts an
// instruction, decoded from its function's start, the lookup of a known start in the game, and
// the look for another hook's patch around the bytes to write (none there, and one found).
// Run under Wine: cmake/wine-run.sh build-*/bin/bench_hook_place.exe
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "bench/support/bench_clock.hpp"
#include "runtime/game/game_context.hpp"
#include "tw/game.hpp"
#include "runtime/hooks/x64/branch_scan.hpp"
#include "runtime/hooks/patching/code_access.hpp"
#include "runtime/hooks/patching/other_patches.hpp"
#include "runtime/hooks/functions/function_table.hpp"
#include "runtime/hooks/registry/hook_install.hpp"
#include "runtime/hooks/registry/hook_removal.hpp"
#include "runtime/hooks/x64/instruction_boundary.hpp"
#include "runtime/hooks/functions/known_function_start.hpp"
#include "runtime/hooks/x64/prologue_relocation.hpp"
#include "runtime/hooks/x64/x64_decoder.hpp"

namespace {

// Median of the µs per repetition of body(repetitions).
template <class Body>
double median_us(int repetitions, Body body) {
    return bench_clock::median_ns(repetitions, body) / 1000.0;
}

void empty_callback(tw::mod::hook_context*, std::uintptr_t) {}

struct planned {
    double read_us;
    double plan_us;
    std::size_t decoded;
};

planned time_planning(const void* target, int repetitions) {
    static std::uint8_t code[tw::hooks::branch_scan_limit];
    std::size_t available = 0;
    const double read = median_us(repetitions, [&](int n) {
        for (int i = 0; i < n; ++i) available = tw::hooks::copy_code(target, code, sizeof code);
    });
    tw::hooks::prologue_plan plan;
    const char* reason = nullptr;
    const auto source = reinterpret_cast<std::uint64_t>(target);
    const double plan_time = median_us(repetitions, [&](int n) {
        for (int i = 0; i < n; ++i) tw::hooks::plan_prologue(code, available, source, plan, reason);
    });
    const bool ok = tw::hooks::plan_prologue(code, available, source, plan, reason);
    const std::size_t covered = ok ? plan.covered : tw::hooks::patch_size;
    return {read, plan_time, tw::hooks::scan_for_branch_into_patch(code, available, 0, covered).decoded};
}

} // namespace

int main() {
    // mov [rsp+8],rbx; lea rax,[rcx+rdx]; mov rbx,[rsp+8]; ret -- one aligned word, no thread stop
    const std::uint8_t code[] = {0x48, 0x89, 0x5C, 0x24, 0x08, 0x48, 0x8D, 0x04, 0x11,
                                 0x48, 0x8B, 0x5C, 0x24, 0x08, 0xC3};
    auto* page = static_cast<std::uint8_t*>(
        VirtualAlloc(nullptr, 0x1000, MEM_RESERVE | MEM_COMMIT, PAGE_EXECUTE_READWRITE));
    if (page == nullptr) return 1;
    std::memset(page, 0xCC, 0x1000);
    std::memcpy(page + 0x40, code, sizeof code);
    FlushInstructionCache(GetCurrentProcess(), page, 0x1000);

    std::string text;
    const double place = median_us(200, [&](int n) {
        for (int i = 0; i < n; ++i) {
            tw::hooks::install_hook(page + 0x40, empty_callback, 0, text);
            tw::hooks::remove_hook(page + 0x40, text);
        }
    });
    const planned small = time_planning(page + 0x40, 2000);

    // Compiled functions of this program, with more code behind them.
    struct compiled {
        const char* name;
        const void* address;
    };
    const compiled functions[] = {
        {"decode_x64", reinterpret_cast<const void*>(&tw::hooks::decode_x64)},
        {"plan_prologue", reinterpret_cast<const void*>(&tw::hooks::plan_prologue)},
        {"install_hook", reinterpret_cast<const void*>(&tw::hooks::install_hook)},
        {"remove_all_hooks", reinterpret_cast<const void*>(&tw::hooks::remove_all_hooks)},
    };

    std::printf("install + remove, one-word patch:      %8.2f us\n", place);
    std::printf("  of which read code behind the target: %8.2f us  (small function on a 4 KB page)\n",
                small.read_us);
    std::printf("  of which plan with the body scan:     %8.2f us  (%zu instructions looked at)\n", small.plan_us,
                small.decoded);
    std::uintptr_t start = 0;
    const auto inside = static_cast<const std::uint8_t*>(functions[0].address) + 3;
    const double lookup = median_us(2000, [&](int n) {
        for (int i = 0; i < n; ++i) start = tw::hooks::function_start(inside);
    });
    std::printf("  function start from the unwind table: %8.2f us  (%s)\n", lookup,
                start == reinterpret_cast<std::uintptr_t>(functions[0].address) ? "found" : "not found");
    // What a placement asks for: the start, the end and the next function's start (looked up
    // byte by byte through the padding after the end).
    tw::hooks::function_bounds bounds;
    const double bounds_lookup = median_us(2000, [&](int n) {
        for (int i = 0; i < n; ++i) bounds = tw::hooks::function_bounds_of(inside);
    });
    std::printf("  its bounds and the next start:        %8.2f us  (%zu bytes of padding looked through)\n",
                bounds_lookup, bounds.next != 0 ? static_cast<std::size_t>(bounds.next - bounds.end) : 0);
    // The boundary check from a function's start: the straight-line code of a compiled function
    // decoded up to its last instruction before the first ret or jmp.
    {
        static std::uint8_t body[tw::hooks::branch_scan_lead];
        const std::size_t available = tw::hooks::copy_code(functions[2].address, body, sizeof body);
        std::size_t last = 0;
        for (std::size_t at = 0; at < available;) {
            tw::hooks::x64_instruction instruction;
            if (!tw::hooks::decode_x64(body + at, available - at, instruction) || instruction.ends_flow ||
                instruction.is_int3)
                break;
            last = at;
            at += instruction.length;
        }
        tw::hooks::boundary_check check;
        const double boundary = median_us(2000, [&](int n) {
            for (int i = 0; i < n; ++i) check = tw::hooks::instruction_boundary(body, available, last);
        });
        std::printf("  boundary check from the start:        %8.2f us  (install_hook, target %zu bytes in: %s)\n",
                    boundary, last, check.answer == tw::hooks::boundary_answer::start ? "start" : "no answer");
    }
    // The starts the runtime knows in the game's code (the mapping's functions and the named
    // locations), with this program standing for the game.
    tw::game::current_game().set_base_for_testing(GetModuleHandleW(nullptr), false);
    const auto* game_base = reinterpret_cast<const std::uint8_t*>(GetModuleHandleW(nullptr));
    std::uintptr_t known = 0;
    const double known_lookup = median_us(2000, [&](int n) {
        for (int i = 0; i < n; ++i) known = tw::hooks::known_function_start(game_base + tw::mod::per_frame_function_rva + 0x11);
    });
    std::printf("  known start in the game's code:       %8.2f us  (%s)\n", known_lookup,
                known == reinterpret_cast<std::uintptr_t>(game_base + tw::mod::per_frame_function_rva) ? "found"
                                                                                                     : "not found");
    {
        const auto begin = reinterpret_cast<std::uintptr_t>(page + 0x40);
        bool overlap = false;
        const double clear = median_us(2000, [&](int n) {
            for (int i = 0; i < n; ++i) overlap = tw::hooks::overlaps_another_location_patch(begin, begin + 5);
        });
        std::printf("  look for another hook's patch:        %8.2f us  (none there: %s)\n", clear,
                    overlap ? "found one" : "none");
        // A hook at the target, looked at from the next byte: its jump and its stub's header.
        tw::hooks::install_hook(page + 0x40, empty_callback, 0, text);
        const double found = median_us(2000, [&](int n) {
            for (int i = 0; i < n; ++i) overlap = tw::hooks::overlaps_another_location_patch(begin + 1, begin + 6);
        });
        tw::hooks::remove_hook(page + 0x40, text);
        std::printf("  the same next to a hook:              %8.2f us  (%s)\n", found, overlap ? "found" : "not found");
    }
    for (const compiled& f : functions) {
        const planned p = time_planning(f.address, 2000);
        std::printf("%-18s read 4 KB %8.2f us, plan + scan %8.2f us (%zu instructions looked at)\n", f.name,
                    p.read_us, p.plan_us, p.decoded);
    }
    return 0;
}
