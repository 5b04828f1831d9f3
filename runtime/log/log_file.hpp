#pragma once
// The shared log file in the user's temporary folder and the per-process rotation of it.
#include <string>
#include <string_view>

namespace tw::log {

// The log file's full path in UTF-8, computed afresh each call: the temporary folder, or
// ".\" when there is none or it does not fit 520 units, followed by "tidewright_mods.log".
// Empty when the path cannot be converted.
std::string log_path();

// Once per module (later calls return at once): in the game client or server executable,
// the first module of the process moves the previous run's file to its old name; later
// modules wait (at most 3 s) until that is done. The move is made under the family's append
// mutex, so that no other process has the file open for a line at that moment. Runs under
// log_lock.
void open_log_session();

// Appends one line as one write: open, write, close, under the family's append mutex. A wait
// for the mutex is bounded (1000 ms); after one runs out, lines take the mutex only when it is
// free at once, for 5 s, then wait again. The line is written either way. Failures are not
// reported; the line is then missing from the file. Runs under log_lock.
void append_to_log(std::string_view line);

// Closes the append mutex for good: later lines are written without it. Under log_lock.
void close_append_mutex() noexcept;

} // namespace tw::log
