#pragma once
// The shared log file in the user's temporary folder and the per-process rotation of it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tw::log {

// The log file's full path in UTF-8, computed afresh each call: the temporary folder, or
// ".\" when there is none or it does not fit 520 units, followed by "tidewright_mods.log".
// Empty when the path cannot be converted.
std::string log_path();

// Once per module (later calls return at once): in the game client or server executable,
// the first module of the process moves the previous run's file to its old name; later
// modules wait (at most 3 s) until that is done. Where lines take the log file's append mutex
// (appends_need_lock), the move is made under it, so that no other process has the file open
// for a line at that moment. Runs under log_lock.
void open_log_session();

// Appends one line as one write: open, write, close. Where appends are not atomic (Wine),
// under the append mutex of this log file, shared by every writer of that file and no other.
// A wait for the mutex is bounded (1 s); after one runs out, lines take the mutex only when
// it is free at once, for 5 s, then wait again. The line is written either way. Failures are
// not reported; the line is then missing from the file. Runs under log_lock.
void append_to_log(std::string_view line);

// Closes the append mutex for good: later lines are written without it. Under log_lock.
void close_append_mutex() noexcept;

// For a process that is going down (the crash report): nothing here allocates or takes
// log_lock. log_path_into writes the log file's path, NUL-terminated, into a buffer of
// `units` UTF-16 units and gives its length, 0 when it does not fit. open_append_mutex
// opens the append mutex of that path (null when its name cannot be made).
// append_line_to_file is the same open-write-close as every other line, under that mutex
// where appends need it (null writes without it) with its bounded wait.
std::size_t log_path_into(wchar_t* path, std::size_t units) noexcept;
void* open_append_mutex() noexcept;
void append_line_to_file(const wchar_t* path, const char* bytes, std::size_t size, void* mutex) noexcept;

// The append mutex's name for the log file at path (as every writer folds it: full, long,
// upper-cased), written NUL-terminated into name; false when it cannot be made.
bool append_mutex_name_for(const wchar_t* path, wchar_t* name, std::size_t capacity) noexcept;

// Waits for the append mutex that ran out in this module (tests and diagnostics).
std::uint64_t append_lock_timeouts() noexcept;

} // namespace tw::log
