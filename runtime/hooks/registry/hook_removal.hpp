#pragma once
// Taking hooks down: one callback, one hook, or all of them with a bounded wait for
// callbacks still in flight. Results: 0 success; 2 "invalid target", "no hook at this
// location", "this callback is not here"; 7 "memory protection at the target not changeable".
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tw::hooks {

// Where a removal runs: the detach branch holds the loader's lock, so it waits only briefly for
// the patch lock of the process and stops threads without a helper thread.
enum class removal_context { normal, loader_lock_held };

std::int32_t remove_callback(void* target, void* function, std::uintptr_t user_data,
                             std::string& error_text);
std::int32_t remove_hook(void* target, std::string& error_text);
// A mod's remove_hook: removes every callback at target except the runtime's own ones
// (slot_owner_runtime); the hook itself goes, and the game's bytes come back, only when none
// of those is attached. Same results as remove_hook.
std::int32_t remove_mod_callbacks(void* target, std::string& error_text);
// Takes out the function hook that identity names at target: the hook goes with it, and the
// game's bytes come back, when no callback is attached there; otherwise the callbacks stay and
// the function runs as it did before. 2 "this function hook is not here" when the hook at
// target has no function hook of that identity.
std::int32_t remove_function_hook(void* target, void* identity, std::string& error_text);
// Retires every hook, sleeps 20 ms, then waits up to timeout_ms for callbacks in flight and,
// outside the detach branch, for threads inside function hooks' replacements.
// Returns the number of hooks removed: a hook left in place as a pass-through because another
// module's hook lies on top of it counts, as its callbacks never run again.
std::uint64_t remove_all_hooks(std::uint32_t timeout_ms, removal_context context = removal_context::normal);
// Takes out of the registry every hook whose target is no longer mapped (the module its code
// lay in was unloaded first): there is nothing to restore, and its callbacks can never run
// again. Returns their targets, for the shutdown's warning lines.
std::vector<void*> drop_hooks_whose_code_is_gone();
// At the module's real unload (never at process exit): releases every stub region none of whose
// blocks holds a hook or a retired stub that something may still lead into. Returns how many.
std::size_t release_stub_regions() noexcept;

// For DLL_THREAD_DETACH: the ending thread's cells in this copy's stubs go back for the threads
// that come later (stub_memory.hpp). Does nothing when hook_lock is held elsewhere.
void release_thread_cells_of_caller() noexcept;
// Stub blocks that another hooking library's code may jump into (its detour lay on top of this
// module's hook when the hook was removed): they stay mapped for the life of the process.
std::size_t stub_blocks_kept_for_good() noexcept;
// True when no thread is running a hook callback, and no thread was still running a function
// hook's replacement (or game code it called) when remove_all_hooks ended.
bool callbacks_idle() noexcept;
// Empties the second hook list.
void clear_hook_aux_list();

} // namespace tw::hooks
