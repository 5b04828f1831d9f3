#pragma once
// The memory shared between the hook registry and the stubs' dispatch code: the callback table
// the stub walks, and the fixed places in a stub that removal writes.
#include <cstddef>
#include <cstdint>

namespace tw::hooks {

// One attached callback. function is null once the callback was removed; the stub reads it once
// per pass, then user_data. The middle word says who attached it.
struct callback_slot {
    void* function;
    std::uint64_t owner;
    std::uintptr_t user_data;
};

// callback_slot::owner: a mod's callback, or one of the runtime's own (the per-frame tick
// driver), which a mod's remove_hook leaves in place.
inline constexpr std::uint64_t slot_owner_mod = 0;
inline constexpr std::uint64_t slot_owner_runtime = 1;

// Slots a hook can ever hold. A removed callback's slot is not reused while its hook stays: a
// thread that read the old function could otherwise pick up a newer user_data. Removing the
// last callback removes the hook, and a new hook gets a fresh table.
inline constexpr std::uint32_t callback_table_capacity = 32;

struct callback_table {
    std::uint32_t count;    // slots in use, removed ones included
    std::uint32_t capacity; // callback_table_capacity
    callback_slot slots[callback_table_capacity];
};

static_assert(sizeof(callback_slot) == 24);
static_assert(offsetof(callback_table, count) == 0);
static_assert(offsetof(callback_table, slots) == 8);

// A hook stub. The offsets of the slots and the exit path are fixed: removal writes them.
//     0  entry: jmp qword [dispatch_slot]          (the patch at the target jumps here)
//     8  second dispatch slot, used only by records whose second_slot is true (ours: never)
//    16  the target's displaced instructions, relocated, then a jump back into the target:
//        the "original" of a function hook
//   240  exit path: jump to the relocated instructions (no callbacks)
//   248  dispatch slot: the dispatch code while callbacks are attached, the replacement of a
//        function hook without callbacks, the exit path once removed
//   256  the first version's dispatch code (stubs of older copies); in this copy's stubs, the
//        shared count of threads in the dispatch code's callbacks (for threads that found no
//        cell of their own, below), on a cache line with no code
//   504  address of the compiled function that calls each callback (see callback_caller.hpp)
//   512  callback table
//  1288  header that other copies of the runtime read (below)
//  1336  referrers: stubs of any copy whose relocated copy jumps to this one (below)
//  1340  features: what this copy's stub holds beyond the first version (stub_feature_*)
//  1344  continue slot: where the dispatch code goes after the callbacks, the relocated copy
//        or the function hook's replacement
//  1352  the function hook's replacement, 0 when none
//  1360  dispatch code: save registers and the location as rip, the vector registers and
//        mxcsr beside them, run the callbacks, restore, continue at a changed rip or through
//        the continue slot
//  2072  the displaced instructions' places (moved_*)
//  2112  the thread cells' owners (thread ids), one cache line
//  2176  thread cells: 16 cache lines, each the count of one thread in the dispatch code's
//        callbacks (stub_thread_cell)
//
// Copies of the runtime read each other's stubs only through the header and referrers, and
// each copy's chain protocol treats any stub of the same magic alike, whatever it runs: an
// older copy that knows only callbacks chains on top of or below a function hook's stub and
// takes either out of the chain as before. Fields after referrers are this copy's own (an
// older copy's blocks are shorter); features tells a newer copy which layout a stub has.
//
// Every mod module has its own copy of the runtime and its own registry, and two of them may
// hook the same location: the later one's patch then jumps to its stub, whose relocated copy
// jumps on to the earlier one's stub. A removal that finds another module's jump on top of its
// own leaves the target alone and turns its stub into a pass-through (dispatch slot to the
// exit path), marking the header retired; a later removal that would write back a jump into a
// retired stub writes that stub's saved bytes instead, following the chain. Nothing on a stub's
// exit path lies in the module's own image.
//
// A block is handed out again, or its region released at the module's unload, only once
// nothing can lead into it: no patch or stub of the target's chain jumps to it, no stub above
// it that may still hold a thread exists (referrers is 0), and no thread is inside it
// (stub_reclaim.hpp). A pass-through stub that another module's chain still reaches stays,
// also after its module is gone. Every copy changes referrers under the process's patch lock:
// a placement on top of a stub adds one, and the reclaim of that upper stub's block takes it
// back.
inline constexpr std::uint64_t stub_magic = 0x3176627574735754; // "TWstubv1"
// The patch written at a target: jmp rel32 to the stub's entry.
inline constexpr std::size_t patch_size = 5;
// Where no stub block within a jmp rel32's reach can be had: jmp qword [rip+0] followed by the
// stub's address. A stub header's saved bytes then hold 14 bytes (saved_length 14), and so do
// those of a stub whose patch replaced such a jump (the address is part of what comes back).
inline constexpr std::size_t absolute_patch_size = 14;
inline constexpr std::size_t stub_saved_capacity = 16;

struct stub_header {
    std::uint64_t magic;         // stub_magic
    std::uint64_t self;          // the block's own address: a stray magic elsewhere is not a stub
    std::uint64_t target;        // the patched location
    std::uint32_t retired;       // 1 once its module took the hook away (4-byte atomic access)
    std::uint32_t saved_length;  // bytes in saved
    std::uint8_t saved[stub_saved_capacity]; // the target's bytes the patch replaced
};
static_assert(sizeof(stub_header) == 48);
static_assert(patch_size <= stub_saved_capacity && absolute_patch_size <= stub_saved_capacity);

// The dispatch code counts the threads inside its callbacks per thread: each thread has a
// cell of its own, a cache line whose count only that thread changes, with plain inc / dec. A
// thread takes the cell its id leads to ((id / 4) % 16), or the next free one, once per block,
// by a lock cmpxchg of that cell's word in cell_owners from 0 to its id; the cell stays its own
// until the block is built anew. The owners share one line that nothing writes after the
// claims, so a thread that passes over a cell taken by another reads it from its own cache. A
// thread that finds all 16 taken counts in hook_stub::in_flight with lock inc / lock dec. Ids
// are unique among the threads that run, so an ended owner's cell is never written again (its
// count is 0 unless the thread ended inside a callback).
//
// A plain increment may still sit in the thread's store buffer while it reads the callback
// table: whoever reads the counts after taking callbacks out must first see every thread
// stopped once (a stop drains it) or wait far longer than a store takes to land.
inline constexpr std::size_t stub_thread_cell_count = 16;
struct alignas(64) stub_thread_cell {
    std::int32_t count; // 4-byte access
    std::uint8_t padding[60];
};
static_assert(sizeof(stub_thread_cell) == 64);

struct hook_stub {
    std::uint8_t entry[8];
    std::uintptr_t second_dispatch_slot;
    std::uint8_t relocated[224];
    std::uint8_t exit_path[8];
    std::uintptr_t dispatch_slot;
    // In the block, not in the module: a thread that entered the dispatch code just before the
    // hook was removed may reach its increment after the module is gone (4-byte atomic access).
    // Only threads without a cell of their own count here, with lock inc / lock dec.
    std::int32_t in_flight;
    std::uint8_t dispatch_v1_rest[244];
    std::uintptr_t callback_caller;
    callback_table callbacks;
    stub_header header;
    std::uint32_t referrers; // 4-byte atomic access, under the patch lock
    std::uint32_t features;  // stub_feature_* bits; 0 in the first version's stubs
    std::uintptr_t continue_slot;
    std::uintptr_t replacement;
    std::uint8_t dispatch_v2[712];
    // The displaced instructions: where each starts in the target and in the block, so that a
    // callback's rip inside the patched bytes continues at the same instruction of the copy.
    std::uint8_t moved_count;
    std::uint8_t moved_from[absolute_patch_size];
    std::uint8_t moved_to[absolute_patch_size];
    std::uint8_t padding[11];
    alignas(64) std::uint32_t cell_owners[stub_thread_cell_count]; // thread ids, 4-byte atomic access
    stub_thread_cell cells[stub_thread_cell_count];
};

// hook_stub::features: the dispatch code at 1360 with rip in its context (and the first
// version's code at 256 unused).
inline constexpr std::uint32_t stub_feature_rip_context = 1;
// hook_stub::features: the dispatch code saves xmm0-xmm15 and mxcsr beside the context, where
// vector_registers finds them (stub_code.hpp), and counts threads in per-thread cells.
inline constexpr std::uint32_t stub_feature_vector_registers = 0x10;
// hook_stub::features: the relocated copy was handed to the mod as a function hook's or call
// hook's original, which the mod may call at any time while its module lives (a thread may be
// on its way into it, unseen): once retired, the block is kept until the module's shutdown.
inline constexpr std::uint32_t stub_feature_original_given = 2;

inline constexpr std::size_t stub_second_slot_offset = 8;
inline constexpr std::size_t stub_relocated_offset = 16;
inline constexpr std::size_t stub_exit_path_offset = 240;
inline constexpr std::size_t stub_dispatch_slot_offset = 248;
inline constexpr std::size_t stub_dispatch_v1_offset = 256;
inline constexpr std::size_t stub_in_flight_offset = 256;
inline constexpr std::size_t stub_caller_offset = 504;
inline constexpr std::size_t stub_table_offset = 512;
inline constexpr std::size_t stub_header_offset = 1288;
inline constexpr std::size_t stub_referrers_offset = 1336;
inline constexpr std::size_t stub_features_offset = 1340;
inline constexpr std::size_t stub_continue_slot_offset = 1344;
inline constexpr std::size_t stub_replacement_offset = 1352;
inline constexpr std::size_t stub_dispatch_offset = 1360;
inline constexpr std::size_t stub_cell_owners_offset = 2112;
inline constexpr std::size_t stub_cells_offset = 2176;
inline constexpr std::size_t stub_relocated_capacity = sizeof(hook_stub::relocated);
// Stubs are handed out 64-byte aligned.
inline constexpr std::size_t stub_block_size = (sizeof(hook_stub) + 63) / 64 * 64;

static_assert(offsetof(hook_stub, second_dispatch_slot) == stub_second_slot_offset);
static_assert(offsetof(hook_stub, relocated) == stub_relocated_offset);
static_assert(offsetof(hook_stub, exit_path) == stub_exit_path_offset);
static_assert(offsetof(hook_stub, dispatch_slot) == stub_dispatch_slot_offset);
static_assert(offsetof(hook_stub, in_flight) == stub_in_flight_offset);
static_assert(stub_in_flight_offset % 64 == 0); // no code shares its cache line
static_assert(offsetof(hook_stub, features) == stub_features_offset);
static_assert(offsetof(hook_stub, continue_slot) == stub_continue_slot_offset);
static_assert(offsetof(hook_stub, replacement) == stub_replacement_offset);
static_assert(offsetof(hook_stub, dispatch_v2) == stub_dispatch_offset);
static_assert(offsetof(hook_stub, callback_caller) == stub_caller_offset);
static_assert(offsetof(hook_stub, callbacks) == stub_table_offset);
static_assert(offsetof(hook_stub, header) == stub_header_offset);
static_assert(offsetof(hook_stub, cell_owners) == stub_cell_owners_offset);
static_assert(offsetof(hook_stub, cells) == stub_cells_offset);
static_assert(offsetof(hook_stub, referrers) == stub_referrers_offset);
static_assert(sizeof(hook_stub) == stub_block_size);



} // namespace tw::hooks
