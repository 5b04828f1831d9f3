#pragma once
// Code hooks for mods: run a function of the mod whenever the game executes a chosen location
// (a callback), run a function of the mod in place of a game function (a function hook),
// redirect one call instruction of the game (a call hook), or one pointer the game calls
// through: an entry of a virtual table or an import of the game's executable (table hooks).
// Hook objects (function_hook, call_hook, vtable_hook, import_hook, callback_hook) hold one hook
// each and remove it when they go; a hook_group places several at once, all or none
// (tw/hook_objects.hpp, included at the end of this header).
//
// A hook replaces the first 5 bytes at the location with a jump into a stub the runtime builds
// (the first 14, with an absolute jump, where no memory within 2 GB of the location is free);
// the stub runs the hook's callbacks, then the game's own instructions that the jump displaced,
// and continues in the game right after them. Every hook is removed when the mod is stopped
// (twmod_shutdown) or the module is unloaded; the game's bytes are then exactly as before.
//
// A callback
//   - runs on the game thread that reached the location, before the game's code there, with the
//     thread's registers as they were at the location in *context, and context->rip the
//     location. It may read them and change rax..r15 and rflags: the game continues with the
//     changed values. It may change rip to make the game continue elsewhere: then
//       - the game continues at context->rip with rsp = context->rsp, provided that value is
//         8-byte aligned and not below the location's rsp; otherwise with the location's rsp;
//       - the 8 bytes just below that rsp receive the new rip on the way (the stub leaves
//         through them), so they must be the game's stack: the return address slot when rsp
//         moves up by 8, as return_from_function (below) does, or any slot below the
//         location's rsp when rsp stays;
//       - this mod's function hooks at the location, and the hooks of other mods placed before
//         this one there, are skipped;
//       - a rip inside the patched bytes (5, or 14; they hold the jump now) continues at the same
//         instruction of the stub's copy of them when it is where one of them starts, and is
//         not honoured anywhere else in them;
//     with rip unchanged, a change of rsp is ignored. Continuing in the mod's own code is the
//     mod's risk at unload: no shutdown check sees a thread there; a function hook is the way
//     to run mod code in place of the game's. The callback itself runs with DF clear, as
//     compiled code expects, whatever context->rflags says. At a function's first
//     instruction rcx, rdx, r8, r9 are its first four arguments and [context->rsp] is its
//     return address;
//   - reads and changes the vector registers through vector_registers(context): xmm0-xmm15
//     and mxcsr as they were at the location, the game continuing with the changed values.
//     At a function's first instruction the floating-point ones among its first four
//     arguments are in xmm0-xmm3 by position (a double second argument in xmm1, an integer
//     one in rdx). Its own code may use the vector registers freely otherwise: xmm0-xmm15
//     come back from that block after the callbacks, and mxcsr too once a callback changed it
//     there (status flags that a callback's own arithmetic raised stay). The upper halves of
//     the ymm and zmm registers are not kept: a callback must not use AVX;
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
// known start a location inside an instruction cannot be told from one at its start. A
// displaced call keeps its meaning: its callee sees the game's own return address. Short
// branches (jmp, jcc, loop, jrcxz) among the displaced bytes are moved as their long forms; one
// that lands inside the displaced bytes goes to the moved copy of the instruction it lands on,
// and after a jmp or ret the patch goes on with the code such a branch leads to. Other code
// after a jmp or ret in the patch's bytes is covered only where nothing can reach it: the
// location is its function's first byte, the unwind table says the function goes on, and the
// function, followed from there, jumps through no table and has no exception handler. A
// function shorter than the 5-byte patch (xor eax,eax; ret) is hooked when the patch fits in
// the padding after its last ret or jmp: int3 and the nop forms compilers pad with, up to the
// next function's start that the unwind table gives, or else up to the next 16-byte boundary;
// never over the next function's first byte ("the function ends before the patch would").
// Other hooking libraries (overlays, a second hooking library) may place their detours on top
// of a hook or underneath it, and remove them in any order. A hook removed while such a detour
// lay on top of it stays as a pass-through (that library's trampoline jumps into its stub):
// the stub is never used again and stays in memory for the life of the process, also after
// the module is unloaded; the mod's shutdown counts such stubs in one line "WARNING: <n> hook
// stub(s) stay in memory after the unload: another hooking library's detour may jump into
// them". A detour that overwrites more than the hook's 5 bytes (a 14-byte absolute jump)
// placed on top breaks the hook underneath: its stub continues in those bytes.
// Several callbacks on one hook run in the order they were added. A hook holds at most 32
// callbacks over its life: a removed callback's place is not reused while the hook stays.
//
// The calls below may be made from any thread, a callback's or a replacement's included.
// Results: 0 success, otherwise one of the codes below with a short English text in error_text.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <utility>

namespace tw::mod {

// The registers of the thread at the hooked location.
struct hook_context {
    std::uint64_t rax, rcx, rdx, rbx;
    std::uint64_t rsp; // read only
    std::uint64_t rbp, rsi, rdi;
    std::uint64_t r8, r9, r10, r11, r12, r13, r14, r15;
    std::uint64_t rflags;
    std::uint64_t rip; // the hooked location; a callback may change it (see above)
};
static_assert(sizeof(hook_context) == 144);

using hook_function = void (*)(hook_context* context, std::uintptr_t user_data);

// One xmm register: its 16 bytes seen as the lanes a game keeps there (f32[0] a float
// argument, f64[0] a double one).
union alignas(16) xmm_register {
    std::uint8_t u8[16];
    std::uint32_t u32[4];
    std::uint64_t u64[2];
    float f32[4];
    double f64[2];
};
static_assert(sizeof(xmm_register) == 16);

// The vector registers of the thread at the hooked location. mxcsr is read when a callback of
// the pass first asks for this block: its status flags may then hold what earlier callbacks'
// own arithmetic raised. Its status flags too are the game's: a callback that clears them
// clears them for the game. Its upper 16 bits are reserved: the game gets only the lower 16
// of a changed value. reserved is the runtime's.
struct hook_vector_registers {
    xmm_register xmm[16];
    std::uint32_t mxcsr;
    std::uint32_t reserved[3];
};
static_assert(sizeof(hook_vector_registers) == 272);

// For a callback: the vector registers that go with the context it received, on the stack
// below that context, valid until the callback returns; changes are what the game continues
// with. Null for anything else: a null pointer, a context that is not the one a callback
// running on this thread received (a copy of it, one built by hand), or a stub that does not
// keep them (an older runtime's).
hook_vector_registers* vector_registers(hook_context* context) noexcept;

inline constexpr std::int32_t hook_ok = 0;
// "the game is not identified yet" (any target before the runtime identified the game: a call
// from a static constructor or DllMain, where game_address gives null), "invalid target", "no
// callback function", "the target is not the start of an instruction", "no hook at this location",
// "a hook is already at this location", "the target overlaps another hook's patch" (also a
// patch of another mod at a nearby instruction, whichever was placed first), "this callback is
// not here", "the mod is stopping" (any call that places a hook or adds a callback, from any
// thread, once the mod's shutdown or unload has begun; removals still work)
inline constexpr std::int32_t hook_refused = 2;
// The first instructions at the target cannot be moved safely: "unknown instruction at the
// target", "a breakpoint lies in the bytes to patch", "the function ends before the patch
// would", "a displaced call would return into the patched bytes", "a displaced branch leads
// back into the patched bytes", "a RIP-relative operand would be out of reach of the stub",
// "a displaced call takes its destination from the stack", "a branch in the function leads
// into the patched bytes", "code after a jmp or ret in the bytes to patch may be reached from
// elsewhere", "the code at the target changed while it was patched"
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
// Removes the hook at target with all this mod's callbacks (and its function hook there, if
// any) and restores the game's bytes. The
// runtime's own per-frame callback (it drives the frame tick channel) stays: while it is
// attached the hook stays too, without this mod's callbacks, and frame ticks go on.
std::int32_t remove_hook(void* target, std::string& error_text);

// ---- Function hooks: replacing a game function ------------------------------------------

// From then on a call of the function at target runs replacement, a function of the mod with
// the game function's signature and calling convention. Before the hook goes live, *original
// is set to the way to the function as it was before this hook: the game's own code, or the
// replacement another mod placed earlier. The replacement may call *original any number of
// times (or not at all, to skip the game's function) and returns the function's result.
//   - It runs on the thread that called the game function, in place of it: the game waits
//     for it, so it should be short. It must return (an untyped replacement must not let an
//     exception out; the typed form below catches them). It may use every call of the mod
//     API, these hook calls included (placements are refused once the mod is stopping), but
//     must not stop the mod or unload the module.
//   - target must be a function's first byte (refused with "the target is not the start of a
//     function" where the game's unwind tables say otherwise), with the same first-instruction
//     rules as add_hook_callback. This mod's callbacks at target run first, then the
//     replacement. Hooks of several mods chain: the later one's *original leads to the earlier
//     one; a mod that stops is taken out of the chain and the others go on unchanged. Several
//     function hooks of this mod at one target chain the same way (each is a stub of its own,
//     the later on top; its callbacks there run before all of them), and each comes off alone,
//     in any order; the same replacement twice at one target is refused.
//   - Where no memory within 2 GB of target can be had for the stub, the patch is a 14-byte
//     absolute jump instead of the 5-byte one, where the first 14 bytes are whole instructions
//     that can move (same rules); a RIP-relative operand among them is then refused ("a
//     RIP-relative operand would be out of reach of the stub"), and any other first bytes with
//     5 "no memory for a hook stub near the target".
//   - *original stays valid while the mod's module is loaded, also after the hook was removed
//     (it then leads on to what comes after this hook): a removed hook's stub (3.1 KiB) is
//     never used for another location while the mod runs. It serves the same location again:
//     a later function or call hook there whose displaced bytes are the same is built in it
//     around the unchanged copy of those bytes, so a held *original and the new one are the
//     same code. Place/remove cycles therefore cost memory per location hooked (three stubs at
//     most), not per cycle, and never make a placement fail; a placement stops the game's
//     threads once at most. The stubs go when the mod stops.
//   - At shutdown every function hook is removed. While a thread still runs a replacement (or
//     the game's code that a replacement called through *original), twmod_shutdown answers 3
//     and the module stays loaded.
// Results as add_hook_callback, and 2 "no replacement function", "no place for the original",
// "a function hook of this mod is already at this location", "a call hook is at this
// location", "the target is not the start of a function".
std::int32_t add_function_hook(void* target, void* replacement, void** original, std::string& error_text);
// Takes the function hook of replacement at target out; the game's bytes come back when no
// other hook of this mod is there (this mod's other function hooks there stay, and so do its
// callbacks). 2 "this function hook is not here".
std::int32_t remove_function_hook(void* target, void* replacement, std::string& error_text);

// Redirects one call instruction of the game, a 5-byte call rel32 at call_instruction, to
// replacement: *original is set to the function it called (or another mod's replacement
// there) before the hook goes live. Only that call site changes; other calls of the function
// do not. Refused: anything else at call_instruction ("the instruction at the call site is not
// a call rel32"), memory that is not code. Removed with remove_call_hook or at shutdown, with
// the same rules as a function hook's replacement.
std::int32_t add_call_hook(void* call_instruction, void* replacement, void** original, std::string& error_text);
std::int32_t remove_call_hook(void* call_instruction, void* replacement, std::string& error_text);

// ---- Virtual-table and import-table hooks: replacing a pointer the game calls through ----

// Entry index of a virtual table of the game (vtable, the table's address in the game's image,
// as an object's first 8 bytes give it) calls replacement from then on; *original is set to
// what the entry held (the game's function, or another mod's replacement there) before the
// entry changes. The entry is changed by one aligned 8-byte store: a thread calls either the
// old or the new function. Hooks of several mods on one entry chain (a later mod's original
// leads to the earlier one's replacement) and may be removed in any order. Removed with
// remove_vtable_hook or at shutdown; the replacement's rules are a function hook's. Refused:
// 2 "invalid target" (a null vtable), "no replacement function", "no place for the original",
// "the slot is not in the game's image" (the entry lies outside tidewright64.exe's image),
// "the slot is not aligned to 8 bytes"; 4 "the slot is not readable", "the slot does not hold
// code" (what the entry holds is not an executable address); 3 "the slot changed while it was
// hooked"; 7 "memory protection at the target not changeable"; 5 "out of memory".
// A removal takes the replacement out at once; the entry gets its earlier value back when it
// still leads to this hook, otherwise it stays leading to the hook on top, and this hook's
// part becomes a pass-through (16 bytes of runtime memory that stay with the process).
std::int32_t add_vtable_hook(void** vtable, std::size_t index, void* replacement, void** original,
                             std::string& error_text);
// 2 "no slot hook of this mod here".
std::int32_t remove_vtable_hook(void** vtable, std::size_t index, void* replacement, std::string& error_text);

// The game executable's import of function (by name) from dll (the DLL's name without regard to
// case, e.g. "KERNEL32.dll") calls replacement from then on: every call the game makes through
// its import table (other modules' imports do not change). Rules and results as
// add_vtable_hook, and 2 "no DLL name or function name", "the game does not import this DLL",
// "the game does not import this function from this DLL".
std::int32_t add_import_hook(const char* dll, const char* function, void* replacement, void** original,
                             std::string& error_text);
std::int32_t remove_import_hook(const char* dll, const char* function, void* replacement, std::string& error_text);

// For a callback at a function's first instruction: return from the function to its caller at
// once with value, without running the function (rax = value, rip = the return address at
// [rsp], rsp moved over it).
inline void return_from_function(hook_context* context, std::uint64_t value) noexcept {
    context->rax = value;
    context->rip = *reinterpret_cast<const std::uint64_t*>(context->rsp);
    context->rsp += 8;
}

namespace detail {

// The runtime's side of the typed form below: caller is what the game's call runs, identity
// what remove_function_hook knows the hook by; *slot_original and *original both receive the
// original before the hook goes live.
std::int32_t add_guarded_function_hook(void* target, void* caller, void* identity, void** slot_original,
                                       void** original, std::string& error_text);
// The same for a call hook: caller is what the call site calls from then on.
std::int32_t add_guarded_call_hook(void* call_instruction, void* caller, void* identity, void** slot_original,
                                   void** original, std::string& error_text);
// The same for a pointer slot of the game's image (a virtual-table or import-table entry).
std::int32_t add_guarded_slot_hook(void** slot, void* caller, void* identity, void** slot_original,
                                   void** original, std::string& error_text);
// The import table slot of function from dll in the game's executable (0), or a refusal.
std::int32_t find_import_slot(const char* dll, const char* function, void**& slot, std::string& error_text);
// &vtable[index], or null when that wraps around.
void** vtable_entry(void** vtable, std::size_t index) noexcept;
// One log line "ERROR in function hook at 0x<target>: <what>".
void report_function_hook_failure(const void* target, const char* what) noexcept;

// One hook of a group (hook_group below): a callback where function is set, else a function
// hook whose game call runs replacement, known to remove_function_hook by identity.
struct hook_group_entry {
    void* target = nullptr;
    hook_function function = nullptr;
    std::uintptr_t user_data = 0;
    void* replacement = nullptr;
    void* identity = nullptr;
    void** original = nullptr;
    void** also_original = nullptr;
};
// Places every entry, or none: failed receives the index of the entry refused, or count when
// the group as a whole was (the threads could not be stopped).
std::int32_t place_hook_group(const hook_group_entry* entries, std::size_t count, std::size_t& failed,
                              std::string& error_text);
// Removes every entry (a callback by function and user_data, a function hook by identity), or
// none: failed as above.
std::int32_t remove_hook_group(const hook_group_entry* entries, std::size_t count, std::size_t& failed,
                               std::string& error_text);
// Changes each time this module's hooks are all taken down (its shutdown, its unload): a hook
// object placed before has nothing left to remove.
std::uint64_t hooks_generation() noexcept;

// Typed function hooks of one function type that one module can place at different locations
// over its life (a slot serves one location: a thread may still be on its way into it).
inline constexpr std::size_t typed_hook_slot_count = 32;

template <class R, class... A>
struct typed_hook_slot {
    void* target = nullptr;      // the location the slot serves, kept once set
    void* replacement = nullptr; // null once it threw or was removed: calls go to the original
    void* original = nullptr;
    std::uint32_t in_use = 0;
    void* identity = nullptr;    // the mod's replacement while in use, also after it threw
};

template <class R, class... A>
inline typed_hook_slot<R, A...> typed_hook_slots[typed_hook_slot_count];

template <class R, class... A>
void typed_hook_failed(typed_hook_slot<R, A...>& slot, const char* what) noexcept {
    void* expected = std::atomic_ref<void*>(slot.replacement).load(std::memory_order_acquire);
    if (expected != nullptr && std::atomic_ref<void*>(slot.replacement).compare_exchange_strong(expected, nullptr))
        report_function_hook_failure(slot.target, what);
}

// What the game's call runs: the mod's replacement inside a try block, or the original once the
// replacement threw (the call that threw included).
template <std::size_t I, class R, class... A>
R typed_hook_caller(A... args) noexcept {
    auto& slot = typed_hook_slots<R, A...>[I];
    void* replacement = std::atomic_ref<void*>(slot.replacement).load(std::memory_order_acquire);
    if (replacement != nullptr) {
        try {
            return reinterpret_cast<R (*)(A...)>(replacement)(args...);
        } catch (const std::exception& e) {
            typed_hook_failed(slot, e.what());
        } catch (...) {
            typed_hook_failed(slot, "unknown exception");
        }
    }
    return reinterpret_cast<R (*)(A...)>(std::atomic_ref<void*>(slot.original).load(std::memory_order_acquire))(args...);
}

template <class R, class... A, std::size_t... I>
void* typed_hook_caller_at(std::size_t index, std::index_sequence<I...>) noexcept {
    using caller = R (*)(A...) noexcept;
    static constexpr caller callers[] = {&typed_hook_caller<I, R, A...>...};
    return reinterpret_cast<void*>(callers[index]);
}

// A free slot that served target before, else a never used one; typed_hook_slot_count when none.
template <class R, class... A>
std::size_t claim_typed_hook_slot(void* target) noexcept {
    auto& slots = typed_hook_slots<R, A...>;
    for (int pass = 0; pass < 2; ++pass) {
        for (std::size_t i = 0; i < typed_hook_slot_count; ++i) {
            void* served = std::atomic_ref<void*>(slots[i].target).load(std::memory_order_acquire);
            if (pass == 0 ? served != target : served != nullptr) continue;
            if (pass == 1 && !std::atomic_ref<void*>(slots[i].target).compare_exchange_strong(served, target)) continue;
            std::uint32_t free = 0;
            if (std::atomic_ref<std::uint32_t>(slots[i].in_use).compare_exchange_strong(free, 1)) return i;
        }
    }
    return typed_hook_slot_count;
}

} // namespace detail

namespace detail {

// The typed forms' common steps: a slot of this function type for key, the replacement and its
// identity in it, then place(key, caller, identity, &slot.original, original, error_text) of the
// runtime; the slot is free again when that fails.
template <class R, class... A, class Key, class Place>
std::int32_t add_typed_hook(Key key, R (*replacement)(A...), R (**original)(A...), std::string& error_text,
                            Place place) {
    const std::size_t index = claim_typed_hook_slot<R, A...>(key);
    if (index == typed_hook_slot_count) {
        error_text = "too many typed function hooks of this type";
        return hook_table_full;
    }
    auto& typed = typed_hook_slots<R, A...>[index];
    std::atomic_ref<void*>(typed.identity).store(reinterpret_cast<void*>(replacement), std::memory_order_release);
    std::atomic_ref<void*>(typed.replacement).store(reinterpret_cast<void*>(replacement), std::memory_order_release);
    const std::int32_t result =
        place(key, typed_hook_caller_at<R, A...>(index, std::make_index_sequence<typed_hook_slot_count>{}),
              reinterpret_cast<void*>(replacement), &typed.original, reinterpret_cast<void**>(original), error_text);
    if (result != hook_ok) std::atomic_ref<std::uint32_t>(typed.in_use).store(0, std::memory_order_release);
    return result;
}

// Frees the slot of identity for key: another typed hook of the same type may serve key too.
template <class R, class... A>
void release_typed_slot(void* key, void* identity) noexcept {
    for (auto& typed : typed_hook_slots<R, A...>) {
        if (std::atomic_ref<void*>(typed.target).load(std::memory_order_acquire) != key ||
            std::atomic_ref<std::uint32_t>(typed.in_use).load(std::memory_order_acquire) == 0 ||
            std::atomic_ref<void*>(typed.identity).load(std::memory_order_acquire) != identity)
            continue;
        std::atomic_ref<void*>(typed.replacement).store(nullptr, std::memory_order_release);
        std::atomic_ref<std::uint32_t>(typed.in_use).store(0, std::memory_order_release);
    }
}

} // namespace detail

// The typed form: original must have the replacement's type. The replacement is called
// through a compiled caller that catches what it throws: one log line "ERROR in function hook
// at 0x<target>: <what>", the replacement is taken out, and that call and all later ones go to
// the original (the hook stays placed as a pass-through until it is removed or the mod stops).
// 6 "too many typed function hooks of this type" past typed_hook_slot_count locations.
template <class R, class... A>
std::int32_t add_function_hook(void* target, R (*replacement)(A...), R (**original)(A...), std::string& error_text) {
    if (replacement == nullptr || original == nullptr)
        return detail::add_guarded_function_hook(target, reinterpret_cast<void*>(replacement), nullptr, nullptr,
                                                 reinterpret_cast<void**>(original), error_text);
    return detail::add_typed_hook(target, replacement, original, error_text, &detail::add_guarded_function_hook);
}

template <class R, class... A>
std::int32_t remove_function_hook(void* target, R (*replacement)(A...), std::string& error_text) {
    const std::int32_t result = remove_function_hook(target, reinterpret_cast<void*>(replacement), error_text);
    if (result != hook_ok) return result;
    detail::release_typed_slot<R, A...>(target, reinterpret_cast<void*>(replacement));
    return result;
}

// The typed call hook: original has the replacement's type (checked when compiling), and the
// replacement is called through a compiled caller that catches what it throws, with the same
// rules as the typed add_function_hook (the log line names the call site). The replacement's
// type must be that of the function the call calls; the runtime cannot check that.
template <class R, class... A>
std::int32_t add_call_hook(void* call_instruction, R (*replacement)(A...), R (**original)(A...),
                           std::string& error_text) {
    if (replacement == nullptr || original == nullptr)
        return add_call_hook(call_instruction, reinterpret_cast<void*>(replacement),
                             reinterpret_cast<void**>(original), error_text);
    return detail::add_typed_hook(call_instruction, replacement, original, error_text, &detail::add_guarded_call_hook);
}

template <class R, class... A>
std::int32_t remove_call_hook(void* call_instruction, R (*replacement)(A...), std::string& error_text) {
    return remove_function_hook(call_instruction, replacement, error_text);
}

namespace detail {

// The typed pointer slot hooks: a catching caller as the typed function hook's, keyed by the slot.
template <class R, class... A>
std::int32_t add_typed_slot_hook(void** slot, R (*replacement)(A...), R (**original)(A...), std::string& error_text) {
    return add_typed_hook(slot, replacement, original, error_text, &add_guarded_slot_hook);
}


} // namespace detail

// The typed forms: original has the replacement's type, and what the replacement throws is
// caught as for the typed add_function_hook (the replacement is taken out, the calls go to the
// original). The replacement's type must be the entry's; the runtime cannot check that.
template <class R, class... A>
std::int32_t add_vtable_hook(void** vtable, std::size_t index, R (*replacement)(A...), R (**original)(A...),
                             std::string& error_text) {
    void** slot = detail::vtable_entry(vtable, index);
    if (slot == nullptr || replacement == nullptr || original == nullptr)
        return add_vtable_hook(vtable, index, reinterpret_cast<void*>(replacement), reinterpret_cast<void**>(original),
                               error_text);
    return detail::add_typed_slot_hook(slot, replacement, original, error_text);
}

template <class R, class... A>
std::int32_t remove_vtable_hook(void** vtable, std::size_t index, R (*replacement)(A...), std::string& error_text) {
    const std::int32_t result = remove_vtable_hook(vtable, index, reinterpret_cast<void*>(replacement), error_text);
    if (result == hook_ok)
        detail::release_typed_slot<R, A...>(detail::vtable_entry(vtable, index), reinterpret_cast<void*>(replacement));
    return result;
}

template <class R, class... A>
std::int32_t add_import_hook(const char* dll, const char* function, R (*replacement)(A...), R (**original)(A...),
                             std::string& error_text) {
    if (replacement == nullptr || original == nullptr)
        return add_import_hook(dll, function, reinterpret_cast<void*>(replacement), reinterpret_cast<void**>(original),
                               error_text);
    void** slot = nullptr;
    if (const std::int32_t result = detail::find_import_slot(dll, function, slot, error_text)) return result;
    return detail::add_typed_slot_hook(slot, replacement, original, error_text);
}

template <class R, class... A>
std::int32_t remove_import_hook(const char* dll, const char* function, R (*replacement)(A...), std::string& error_text) {
    const std::int32_t result = remove_import_hook(dll, function, reinterpret_cast<void*>(replacement), error_text);
    void** slot = nullptr;
    std::string ignored;
    if (result == hook_ok && detail::find_import_slot(dll, function, slot, ignored) == hook_ok)
        detail::release_typed_slot<R, A...>(slot, reinterpret_cast<void*>(replacement));
    return result;
}

} // namespace tw::mod

// Hook objects and groups (function_hook, call_hook, vtable_hook, import_hook, callback_hook,
// hook_group) on top of the calls above.
#include "tw/hook_objects.hpp"
