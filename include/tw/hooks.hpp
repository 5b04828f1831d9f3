#pragma once
// Code hooks for mods: run a function of the mod whenever the game executes a chosen location.
//
// A hook replaces the first 5 bytes at the location with a jump into a stub the runtime builds;
// the stub runs the hook's callbacks, then the game's own instructions that the jump displaced,
// and continues in the game right after them. Every hook is removed when the mod is stopped
// (twmod_shutdown) or the module is unloaded; the game's bytes are then exactly as before.
//
// A callback
//   - runs on the game thread that reached the location, before the game's code there, with the
//     thread's registers as they were at the location in *context. It may read them and change
//     rax..r15 and rflags (the game continues with the changed values); a change of rsp is
//     ignored. The callback itself runs with DF clear, as compiled code expects, whatever
//     context->rflags says. At a function's first instruction rcx, rdx, r8, r9 are its first
//     four arguments and [context->rsp] is its return address. xmm0-xmm5 are kept for the
//     game; xmm6-xmm15 follow the usual rules (a callback keeps them), and a callback must not
//     use AVX (the upper halves of the ymm registers are not kept);
//   - must return. An exception leaving it is caught by the runtime: the callback is dropped
//     from its hook (it never runs again), one line "ERROR in hook callback at 0x<function>:
//     <what>" goes to the log, and the game goes on;
//   - may add and remove callbacks, its own included. A callback removed during a pass does
//     not run later in that pass; removing the whole hook ends the pass after the current
//     callback. Threads that reach the location afterwards see the change;
//   - must not stop the mod, unload the module or wait for other callbacks to finish: the
//     module's code must stay loaded while any callback runs;
//   - should be short: the game thread waits for it, and at shutdown the runtime waits at
//     most 2 s for callbacks still running before it reports that unloading is unsafe.
// A location is refused, and nothing written, where the patch could break the game: memory
// that is not code, a location inside an instruction, instructions that cannot be moved, a
// call in the middle of the displaced bytes, or a branch elsewhere in the function into them.
// The code after the location is followed up to 4 KB, and from the start of its function when
// that is known: from the module's unwind table or, in the game's code without one, the
// mapping's functions (tw/game_functions.hpp) and the locations of tw/game.hpp. Without a
// known start a location inside an instruction cannot be told from one at its start. A displaced call keeps its meaning: its callee sees the game's own return address.
// Several callbacks on one hook run in the order they were added. A hook holds at most 32
// callbacks over its life: a removed callback's place is not reused while the hook stays.
//
// The three calls below may be made from any thread, a callback's included.
// Results: 0 success, otherwise one of the codes below with a short English text in error_text.
#include <cstdint>
#include <string>

namespace tw::mod {

// The registers of the thread at the hooked location.
struct hook_context {
    std::uint64_t rax, rcx, rdx, rbx;
    std::uint64_t rsp; // read only
    std::uint64_t rbp, rsi, rdi;
    std::uint64_t r8, r9, r10, r11, r12, r13, r14, r15;
    std::uint64_t rflags;
};
static_assert(sizeof(hook_context) == 136);

using hook_function = void (*)(hook_context* context, std::uintptr_t user_data);

inline constexpr std::int32_t hook_ok = 0;
// "the game is not identified yet" (any target before the runtime identified the game: a call
// from a static constructor or DllMain, where game_address gives null), "invalid target", "no
// callback function", "the target is not the start of an instruction", "no hook at this location",
// "a hook is already at this location", "the target overlaps another hook's patch",
// "this callback is not here"
inline constexpr std::int32_t hook_refused = 2;
// The first instructions at the target cannot be moved safely: "unknown instruction at the
// target", "a breakpoint lies in the bytes to patch", "the function ends before the patch
// would", "a displaced call would return into the patched bytes", "a displaced branch leads
// back into the patched bytes", "a RIP-relative operand would be out of reach of the stub",
// "a displaced call takes its destination from the stack", "a branch in the function leads
// into the patched bytes", "the code at the target changed while it was patched"
inline constexpr std::int32_t hook_not_relocatable = 3;
// "the code at the target is not readable"; "the target is not code": its page is readable
// but not executable (data, heap, stack, a module's globals), so nothing is written there
inline constexpr std::int32_t hook_not_readable = 4;
inline constexpr std::int32_t hook_no_memory = 5;     // "no memory for a hook stub near the target", "out of memory"
inline constexpr std::int32_t hook_table_full = 6;    // "callback table is full"
inline constexpr std::int32_t hook_protection = 7;    // "memory protection at the target not changeable"
// "could not stop the other threads", "a thread could not be moved out of the patched bytes"
inline constexpr std::int32_t hook_threads = 8;

// Adds function(context, user_data) to the hook at target, placing the hook first when the
// location has none. The same pair may be added more than once; it then runs once per time.
std::int32_t add_hook_callback(void* target, hook_function function, std::uintptr_t user_data,
                               std::string& error_text);
// Removes one (function, user_data) pair from the hook at target, the one added last; the hook
// goes when its last callback goes. A callback already running finishes.
std::int32_t remove_hook_callback(void* target, hook_function function, std::uintptr_t user_data,
                                  std::string& error_text);
// Removes the hook at target with all this mod's callbacks and restores the game's bytes. The
// runtime's own per-frame callback (it drives the frame tick channel) stays: while it is
// attached the hook stays too, without this mod's callbacks, and frame ticks go on.
std::int32_t remove_hook(void* target, std::string& error_text);

} // namespace tw::mod
