#pragma once
// Where the crash report goes: the shared log (its short form, appended in one write) and a
// crash file of its own beside it, tidewright_crash_<date>_<time>_<pid>.txt, holding the whole
// report. The paths are made at load; at crash time only the platform's file calls that take
// no lock of the process and use no heap (the native ones) run.
#include <cstddef>
#include <cstdint>

#include <windows.h>

namespace tw::crash {

// At load: the log's folder as a full path, for the native calls. False when it cannot be
// had (then nothing is written to files).
bool prepare_report_paths() noexcept;

// Appends bytes to the log as one write, under the log file's append mutex where appends need
// it, when it is free within a few milliseconds (a holder elsewhere may be stuck; the write
// goes ahead anyway).
void append_to_log_file(const char* bytes, std::size_t size, HANDLE append_mutex) noexcept;

// The crash file's name for a report written at `time` by process pid, in UTF-8 (NUL-terminated).
inline constexpr std::size_t crash_file_name_size = 64;
void crash_file_name(const SYSTEMTIME& time, DWORD pid, char (&name)[crash_file_name_size]) noexcept;
// Creates the crash file of that name beside the log (an older one of the name is replaced)
// and writes bytes into it. False when it could not be written whole.
bool write_crash_file(const char (&name)[crash_file_name_size], const char* bytes, std::size_t size) noexcept;

// At start-up (outside the loader lock; allocates): of the crash files beside the log, the
// newest `keep` stay, older ones are deleted, so that after the next crash keep + 1 are there.
inline constexpr std::size_t kept_crash_files = 5;
void prune_crash_files(std::size_t keep) noexcept;

} // namespace tw::crash
