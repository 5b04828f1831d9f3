// The shared log file: its path, the per-process rotation and the append of one line.
#include "runtime/log/log_file.hpp"

#include "runtime/log/log_line.hpp"
#include "runtime/log/log_names.hpp"
#include "runtime/log/unique_handle.hpp"

#include <windows.h>

#include <climits>

namespace tw::log {

namespace {

constexpr DWORD path_units = 520;
constexpr DWORD session_wait_ms = 3000;
// Long enough to ride out any other writer's open-write-close, short enough that a stuck
// holder elsewhere never stalls the game: after it, the line is written anyway.
constexpr DWORD append_wait_ms = 1000;
// After a wait ran out, a holder elsewhere is taken to be stuck: for this long, lines only
// try the mutex without waiting (and are written either way), then they wait again.
constexpr ULONGLONG append_backoff_ms = 5000;

// Guarded by log_lock.
constinit bool session_checked = false;
constinit bool append_mutex_opened = false;
// Closed only when the module unloads (close_append_mutex).
constinit HANDLE append_mutex = nullptr;
// GetTickCount64 value before which lines do not wait for the append mutex.
constinit ULONGLONG append_waits_resume_at = 0;

// Created or opened on this module's first line, under log_lock.
HANDLE family_append_mutex() {
    if (!append_mutex_opened) {
        append_mutex_opened = true;
        append_mutex = CreateMutexW(nullptr, FALSE, append_mutex_name);
    }
    return append_mutex;
}

// Holds the family's append mutex around one open-write-close (or the rotation's move), when
// it can be had in time. A leaf lock: nothing else is taken while it is held. Runs under
// log_lock, which guards the back-off.
class append_turn {
public:
    explicit append_turn(HANDLE mutex) noexcept {
        if (mutex == nullptr) return;
        const ULONGLONG now = GetTickCount64();
        const bool backing_off = now < append_waits_resume_at;
        const DWORD r = WaitForSingleObject(mutex, backing_off ? 0 : append_wait_ms);
        // An abandoned mutex is ours now all the same, and must be released.
        if (r == WAIT_OBJECT_0 || r == WAIT_ABANDONED) held_ = mutex;
        else if (r == WAIT_TIMEOUT && !backing_off) append_waits_resume_at = GetTickCount64() + append_backoff_ms;
    }
    append_turn(const append_turn&) = delete;
    append_turn& operator=(const append_turn&) = delete;
    ~append_turn() {
        if (held_ != nullptr) ReleaseMutex(held_);
    }

private:
    HANDLE held_ = nullptr;
};

} // namespace

std::string log_path() {
    wchar_t folder[path_units];
    const DWORD r = GetTempPathW(path_units, folder);
    std::wstring path = (r >= 1 && r < path_units) ? std::wstring(folder, r) : std::wstring(L".\\");
    path += log_file_name;
    return to_utf8(path);
}

void open_log_session() {
    if (session_checked) return;
    session_checked = true; // whatever fails below is not tried again

    wchar_t executable[path_units] = {};
    const DWORD length = GetModuleFileNameW(nullptr, executable, path_units);
    if (!is_rotating_executable(std::wstring_view(executable, length < path_units ? length : path_units)))
        return;

    const std::wstring name = session_mutex_name(GetCurrentProcessId());
    // The creator's handle is never closed: the name must exist for the whole process, so that
    // a module loaded later, even after every earlier one is gone, finds it and does not
    // rotate again.
    const HANDLE session = CreateMutexW(nullptr, TRUE, name.c_str());
    if (session == nullptr) return;
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        // Another module was first: let it finish the move before this module writes.
        WaitForSingleObject(session, session_wait_ms);
        ReleaseMutex(session);
        // The first module's handle, never closed, keeps the name for the process; a second
        // one would only be left behind by every load of a module.
        CloseHandle(session);
        return;
    }
    const std::wstring current = to_utf16(log_path());
    const std::wstring old = old_log_path(current);
    {
        // Another process's line holds the file open while it writes, and the move would
        // fail then: move it between two lines.
        const append_turn turn(family_append_mutex());
        MoveFileExW(current.c_str(), old.c_str(), MOVEFILE_REPLACE_EXISTING);
    }
    ReleaseMutex(session);
}

void append_to_log(std::string_view line) {
    open_log_session();
    const std::wstring path = to_utf16(log_path());
    append_line_to_file(path.c_str(), line.data(), line.size(), family_append_mutex());
}

std::size_t log_path_into(wchar_t* path, std::size_t units) noexcept {
    constexpr std::size_t name_units = sizeof log_file_name / sizeof log_file_name[0]; // with its NUL
    if (path == nullptr || units < name_units + 2) return 0;
    wchar_t folder[path_units];
    const DWORD r = GetTempPathW(path_units, folder);
    std::size_t n = 0;
    if (r >= 1 && r < path_units && r + name_units <= units) {
        for (; n < r; ++n) path[n] = folder[n];
    } else {
        path[n++] = L'.';
        path[n++] = L'\\';
    }
    for (std::size_t i = 0; i < name_units; ++i) path[n + i] = log_file_name[i];
    return n + name_units - 1;
}

void* open_append_mutex() noexcept { return CreateMutexW(nullptr, FALSE, append_mutex_name); }

void append_line_to_file(const wchar_t* path, const char* bytes, std::size_t size, void* mutex) noexcept {
    if (path == nullptr || (bytes == nullptr && size > 0) || size > 0xFFFFFFFFu) return;
    const append_turn turn(static_cast<HANDLE>(mutex));
    // Append access only: every write goes to the end as it is at that moment. A fresh
    // handle per line keeps the file free to be moved, deleted or read between lines.
    const unique_handle file(CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                         nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) return;
    DWORD written = 0;
    WriteFile(file.get(), bytes, static_cast<DWORD>(size), &written, nullptr);
}

void close_append_mutex() noexcept {
    append_mutex_opened = true; // never opened again
    if (append_mutex != nullptr) CloseHandle(append_mutex);
    append_mutex = nullptr;
}

} // namespace tw::log
