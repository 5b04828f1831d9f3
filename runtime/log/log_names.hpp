#pragma once
// The names every mod module of a process shares: the log file, its previous run's name,
// the named mutexes, and the game executables that rotate the file. Each module's copy of
// the runtime must use exactly these, or the modules stop sharing one file and one rotation.
#include <cstddef>
#include <string>
#include <string_view>

namespace tw::log {

inline constexpr wchar_t log_file_name[] = L"tidewright_mods.log";
inline constexpr wchar_t old_log_suffix[] = L".old.log";
// Followed by the process id in decimal: one rotation per game process.
inline constexpr wchar_t session_mutex_prefix[] = L"Local\\tw_mods_log_session_";
// Where appends are not atomic (Wine), taken around every line's open-write-close by every
// module of every process that writes the same log file: followed by 16 hexadecimal digits
// that name that file, so a holder elsewhere delays only the writers of its own file.
inline constexpr wchar_t append_mutex_prefix[] = L"Local\\tw_mods_log_append_";
inline constexpr wchar_t client_executable[] = L"tidewright64.exe";
inline constexpr wchar_t server_executable[] = L"server64.exe";

// The part of a path after its last "\" or "/"; the whole text when there is neither.
std::wstring_view executable_file_name(std::wstring_view path);

// Whether the executable at this path is the game client or the dedicated server: its file
// name, lower-cased (A-Z only; both names are ASCII), equals one of them exactly.
bool is_rotating_executable(std::wstring_view path);

// The previous run's file: the path up to, not including, its last ".", then ".old.log".
// A path without any "." gets the suffix appended whole.
std::wstring old_log_path(std::wstring_view log_path);

// "Local\tw_mods_log_session_<pid>", the pid in decimal without leading zeros.
std::wstring session_mutex_name(unsigned long process_id);

// The append mutex of the log file whose full path, spelled as every process spells it (see
// log_file.cpp), is folded_path: the prefix, then the 64-bit FNV-1a hash of the path's UTF-16
// units (each fed low byte first) in 16 lower-case hexadecimal digits. Written NUL-terminated
// into out; false when it does not fit or the path is empty.
bool append_mutex_name(std::wstring_view folded_path, wchar_t* out, std::size_t capacity) noexcept;

} // namespace tw::log
