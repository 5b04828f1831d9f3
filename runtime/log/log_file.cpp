// The shared log file: its path, the per-process rotation and the append of one line.
#include "runtime/log/log_file.hpp"

#include "runtime/log/append_platform.hpp"
#include "runtime/log/log_line.hpp"
#include "runtime/log/log_names.hpp"
#include "runtime/core/unique_handle.hpp"

#include <windows.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <cwchar>

namespace tw::log {

namespace {

constexpr DWORD path_units = 520;
// A log path and its full, long spelling, with room to spare.
constexpr DWORD folded_units = 1040;
constexpr std::size_t mutex_name_units = 64;
constexpr DWORD session_wait_ms = 3000;
// Long enough to ride out other writers' open-write-close (a tenth of a millisecond each under
// Wine, hundreds of milliseconds on a loaded machine: a shorter wait lets lines tear there);
// after it, the line is written anyway. Only writers of the same file share the mutex, so a
// holder stuck in another game's process holds nobody else back.
constexpr DWORD append_wait_ms = 1000;
// After a wait ran out, a holder elsewhere is taken to be stuck: for this long, lines only
// try the mutex without waiting (and are written either way), then they wait again.
constexpr ULONGLONG append_backoff_ms = 5000;

// Guarded by log_lock.
constinit bool session_checked = false;
// Closed when the path of the log file changes, and when the module unloads
// (close_append_mutex), after which no mutex is made again.
constinit HANDLE append_mutex = nullptr;
constinit bool append_mutex_retired = false;
// The path it was made for: a fixed buffer, as std::wstring is constant-initialised by GCC but
// not by clang 14. Length 0: none remembered (a path too long to keep makes a new mutex).
constinit wchar_t append_mutex_path[folded_units] = {};
constinit std::size_t append_mutex_path_length = 0;
// GetTickCount64 value before which lines do not wait for the append mutex. Also read and
// written by the crash report's lines, which run without log_lock.
constinit std::atomic<ULONGLONG> append_waits_resume_at{0};
constinit std::atomic<std::uint64_t> append_wait_timeouts{0};

// The log file's path as every process spells it, so that all writers of one file name one
// mutex: made absolute, its folder in the long form (when the folder exists), upper-cased by
// the invariant rule (file names compare without regard to case). Fixed buffers: also used
// on the crash path, where nothing may allocate.
bool fold_log_path(const wchar_t* path, wchar_t* out, DWORD capacity) noexcept {
    wchar_t full[folded_units];
    const DWORD n = GetFullPathNameW(path, folded_units, full, nullptr);
    if (n == 0 || n >= folded_units) return false;
    DWORD cut = n;
    while (cut > 0 && full[cut - 1] != L'\\' && full[cut - 1] != L'/') --cut;
    wchar_t spelled[folded_units];
    DWORD length = 0;
    if (cut > 0) {
        const wchar_t kept = full[cut];
        full[cut] = L'\0';
        const DWORD r = GetLongPathNameW(full, spelled, folded_units);
        full[cut] = kept;
        if (r > 0 && r < folded_units && r + (n - cut) < folded_units) length = r;
    }
    if (length == 0) {
        for (; length < cut; ++length) spelled[length] = full[length];
    } else if (spelled[length - 1] != L'\\' && spelled[length - 1] != L'/') {
        if (length + 1 + (n - cut) >= folded_units) return false;
        spelled[length++] = L'\\';
    }
    for (DWORD i = cut; i < n; ++i) spelled[length++] = full[i];
    const int upper = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, spelled, static_cast<int>(length), out,
                                    static_cast<int>(capacity) - 1, nullptr, nullptr, 0);
    if (upper <= 0) return false;
    out[upper] = L'\0';
    return true;
}

HANDLE create_append_mutex(const wchar_t* path) noexcept {
    wchar_t name[mutex_name_units];
    return append_mutex_name_for(path, name, mutex_name_units) ? CreateMutexW(nullptr, FALSE, name) : nullptr;
}

// The append mutex of this log file, where appends need it; null on Windows, so that a line
// there is exactly open, write, close. Under log_lock.
HANDLE file_append_mutex(const std::wstring& path) {
    if (append_mutex_retired || !appends_need_lock()) return nullptr;
    if (append_mutex != nullptr && append_mutex_path_length != 0 && path.size() == append_mutex_path_length &&
        std::wmemcmp(path.data(), append_mutex_path, path.size()) == 0)
        return append_mutex;
    if (append_mutex != nullptr) CloseHandle(append_mutex);
    append_mutex = create_append_mutex(path.c_str());
    append_mutex_path_length = path.size() < folded_units ? path.size() : 0;
    std::wmemcpy(append_mutex_path, path.data(), append_mutex_path_length);
    return append_mutex;
}

// Holds the append mutex around one open-write-close (or the rotation's move), when appends
// need it and it can be had in time. A leaf lock: nothing else is taken while it is held.
class append_turn {
public:
    explicit append_turn(HANDLE mutex) noexcept {
        if (mutex == nullptr || !appends_need_lock()) return;
        const bool backing_off = GetTickCount64() < append_waits_resume_at.load(std::memory_order_relaxed);
        const DWORD r = WaitForSingleObject(mutex, backing_off ? 0 : append_wait_ms);
        // An abandoned mutex is ours now all the same, and must be released.
        if (r == WAIT_OBJECT_0 || r == WAIT_ABANDONED) {
            held_ = mutex;
        } else if (r == WAIT_TIMEOUT && !backing_off) {
            append_waits_resume_at.store(GetTickCount64() + append_backoff_ms, std::memory_order_relaxed);
            append_wait_timeouts.fetch_add(1, std::memory_order_relaxed);
        }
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
        // fail then: where lines take the lock, move it between two lines.
        const append_turn turn(file_append_mutex(current));
        MoveFileExW(current.c_str(), old.c_str(), MOVEFILE_REPLACE_EXISTING);
    }
    ReleaseMutex(session);
}

void append_to_log(std::string_view line) {
    open_log_session();
    const std::wstring path = to_utf16(log_path());
    append_line_to_file(path.c_str(), line.data(), line.size(), file_append_mutex(path));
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

void* open_append_mutex() noexcept {
    wchar_t path[path_units + 32];
    if (log_path_into(path, sizeof path / sizeof path[0]) == 0) return nullptr;
    return create_append_mutex(path);
}

bool append_mutex_name_for(const wchar_t* path, wchar_t* name, std::size_t capacity) noexcept {
    wchar_t folded[folded_units];
    if (path == nullptr || !fold_log_path(path, folded, folded_units)) return false;
    return append_mutex_name(folded, name, capacity);
}

std::uint64_t append_lock_timeouts() noexcept { return append_wait_timeouts.load(std::memory_order_relaxed); }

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
    append_mutex_retired = true; // never opened again
    if (append_mutex != nullptr) CloseHandle(append_mutex);
    append_mutex = nullptr;
}

} // namespace tw::log
