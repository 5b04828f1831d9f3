#pragma once
// A helper thread that reads other threads' contexts for thread_freeze, so that a read that
// never returns (a thread whose creation is not complete while its creator is stopped) cannot
// hang the thread that stops the others.
//
// Its code and data live in a block of executable memory, not in the module's image: the
// helper can be left behind in a read that never returns, or be ended from the detach branch
// without waiting, and still never run code of a module that has gone. The block is released
// only when the helper was seen to end. It
// calls only kernel32 functions, through addresses looked up when it is started. One helper per
// copy of the runtime, started on first use and ended by remove_all_hooks.
#include <cstddef>
#include <cstdint>

namespace tw::hooks {

struct context_reader;

// Threads one request can name.
inline constexpr std::size_t context_reader_capacity = 4096;

// Starts the helper and waits (bounded) until it runs. Null when it cannot be started. Not
// under the loader's lock: a new thread cannot start while it is held.
context_reader* start_context_reader() noexcept;
// Asks the helper to end; reader must not be used afterwards. With wait_ms 0 it returns at once
// and the block stays for good; otherwise it waits up to wait_ms for the thread to end and then
// releases the block (kept when the thread did not end in time).
void end_context_reader(context_reader* reader, std::uint32_t wait_ms = 0) noexcept;
// Reads the control registers of each of threads[0, count) on the helper, one after the other;
// a read returns once its thread has really stopped. False when they do not all come back
// within wait_ms: answered is then the index of the read still pending (call finish_read
// before anything else).
bool read_contexts(context_reader* reader, void* const* threads, std::size_t count, std::uint32_t wait_ms,
                   std::size_t& answered) noexcept;
// Waits up to wait_ms more for a pending read; true once it has come back.
bool finish_read(context_reader* reader, std::uint32_t wait_ms) noexcept;
// The helper's thread id (never stopped by its own runtime).
std::uint32_t context_reader_thread_id(const context_reader* reader) noexcept;

} // namespace tw::hooks
