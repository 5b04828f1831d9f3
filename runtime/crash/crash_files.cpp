/*
 * Fixes the log's folder once at load, writes the log and the crash file into it at crash time,
 * and deletes surplus crash files at start-up. prepare_report_paths has to succeed first: it sets
 * folder and folder_length, and while the length is 0 no file is opened or deleted. Both writers
 * go through open_in_folder and write_all, which build the path on the stack and call the native
 * API. Pruning uses heap strings and Win32 calls instead, so it must stay out of the crash path.
 */
#include "runtime/crash/crash_files.hpp"

#include <winternl.h>

#include <algorithm>
#include <string>
#include <vector>

#include "runtime/log/append_platform.hpp"
#include "runtime/log/log_names.hpp"

extern "C" NTSTATUS NTAPI NtWriteFile(HANDLE file, HANDLE event, PVOID apc, PVOID apc_context, PIO_STATUS_BLOCK io,
                                      PVOID buffer, ULONG length, PLARGE_INTEGER offset, PULONG key);

namespace tw::crash {
namespace {

constexpr std::size_t path_units = 600;
constexpr wchar_t nt_prefix[] = L"\\??\\";
constexpr wchar_t crash_file_prefix[] = L"tidewright_crash_";
constexpr DWORD append_wait_ms = 20;
constexpr ULONG file_open_if = 3, file_overwrite_if = 5;
constexpr ULONG synchronous_non_directory = 0x20 | 0x40; // FILE_SYNCHRONOUS_IO_NONALERT, FILE_NON_DIRECTORY_FILE

// The log's folder, "\??\C:\...\", ending in a backslash; empty when prepare failed.
constinit wchar_t folder[path_units] = {};
constinit std::size_t folder_length = 0;

// Returns the index of the closing NUL, so the result can be passed as `at` to the next call. Text
// that does not fit gives 0 and leaves the copied part without a NUL: test for 0 before using the
// buffer.
std::size_t copy_units(wchar_t* to, std::size_t at, std::size_t capacity, const wchar_t* from) noexcept {
    for (std::size_t i = 0; from[i] != L'\0'; ++i) {
        if (at + 1 >= capacity) return 0;
        to[at++] = from[i];
    }
    to[at] = L'\0';
    return at;
}

// Opens folder + name with the native call: no path conversion on the process heap.
HANDLE open_in_folder(const wchar_t* name, ACCESS_MASK access, ULONG disposition) noexcept {
    if (folder_length == 0) return nullptr;
    wchar_t path[path_units];
    std::size_t n = copy_units(path, 0, path_units, folder);
    n = n != 0 ? copy_units(path, n, path_units, name) : 0;
    if (n == 0) return nullptr;
    // Lengths are in bytes without the NUL; 599 units at most make 1198, which fits a USHORT.
    UNICODE_STRING text{static_cast<USHORT>(n * 2), static_cast<USHORT>(n * 2), path};
    OBJECT_ATTRIBUTES attributes{};
    attributes.Length = sizeof attributes;
    attributes.ObjectName = &text;
    attributes.Attributes = OBJ_CASE_INSENSITIVE;
    IO_STATUS_BLOCK io{};
    HANDLE file = nullptr;
    // The synchronous option needs SYNCHRONIZE access. With it the write is over when NtWriteFile
    // returns, so its status block can live on the stack.
    const NTSTATUS status = NtCreateFile(&file, access | SYNCHRONIZE, &attributes, &io, nullptr, FILE_ATTRIBUTE_NORMAL,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE, disposition, synchronous_non_directory,
                                         nullptr, 0);
    return status >= 0 ? file : nullptr;
}

// Without to_end the write starts at the file's current position, 0 in one just opened. A short
// write counts as a failure.
bool write_all(HANDLE file, const char* bytes, std::size_t size, bool to_end) noexcept {
    LARGE_INTEGER end{};
    end.HighPart = -1;
    end.LowPart = 0xFFFFFFFFu; // FILE_WRITE_TO_END_OF_FILE
    IO_STATUS_BLOCK io{};
    const NTSTATUS status = NtWriteFile(file, nullptr, nullptr, nullptr, &io, const_cast<char*>(bytes),
                                        static_cast<ULONG>(size), to_end ? &end : nullptr, nullptr);
    return status >= 0 && io.Information == size;
}

// Fills from the right with leading zeros and drops higher digits that do not fit: in two digits,
// 7 gives 07 and 123 gives 23. Moves `at` past the digits and adds no NUL.
void put_digits(char*& at, unsigned value, int digits) noexcept {
    for (int i = digits - 1; i >= 0; --i) {
        at[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    at += digits;
}

} // namespace

bool prepare_report_paths() noexcept {
    wchar_t temp[path_units];
    const DWORD r = GetTempPathW(path_units, temp);
    const wchar_t* relative = (r >= 1 && r < path_units) ? temp : L".\\";
    wchar_t full[path_units];
    const DWORD length = GetFullPathNameW(relative, path_units, full, nullptr);
    // Leaves room for the four-unit prefix, a missing backslash and the NUL: the longest path
    // accepted, 591 units, ends at 596 of 600.
    if (length == 0 || length + 8 >= path_units) return false;
    std::size_t n = copy_units(folder, 0, path_units, nt_prefix);
    n = copy_units(folder, n, path_units, full);
    if (n == 0) return false;
    if (folder[n - 1] != L'\\') {
        folder[n++] = L'\\';
        folder[n] = L'\0';
    }
    folder_length = n;
    return true;
}

void append_to_log_file(const char* bytes, std::size_t size, HANDLE append_mutex) noexcept {
    if (bytes == nullptr || size == 0 || size > 0xFFFFFFFFu) return;
    // The lock only where appends need it (Wine), as every other line of the log.
    const DWORD r = append_mutex != nullptr && log::appends_need_lock() ? WaitForSingleObject(append_mutex, append_wait_ms)
                                                                         : WAIT_FAILED;
    // An abandoned mutex is owned too and must be released. After a timeout, or when no lock was
    // taken, it must not be.
    const bool held = r == WAIT_OBJECT_0 || r == WAIT_ABANDONED;
    if (HANDLE file = open_in_folder(log::log_file_name, FILE_APPEND_DATA, file_open_if)) {
        write_all(file, bytes, size, true);
        NtClose(file);
    }
    if (held) ReleaseMutex(append_mutex);
}

void crash_file_name(const SYSTEMTIME& time, DWORD pid, char (&name)[crash_file_name_size]) noexcept {
    char* at = name;
    for (const wchar_t* p = crash_file_prefix; *p != L'\0'; ++p) *at++ = static_cast<char>(*p);
    put_digits(at, time.wYear, 4);
    put_digits(at, time.wMonth, 2);
    put_digits(at, time.wDay, 2);
    *at++ = '_';
    put_digits(at, time.wHour, 2);
    put_digits(at, time.wMinute, 2);
    put_digits(at, time.wSecond, 2);
    *at++ = '_';
    // Counts the pid's digits so that none is dropped or padded: 4312 goes through 431, 43 and 4,
    // giving 4. The longest name, with a ten-digit pid, takes 47 characters and the NUL.
    int digits = 1;
    for (DWORD v = pid; v >= 10; v /= 10) ++digits;
    put_digits(at, pid, digits);
    for (const char* p = ".txt"; *p != '\0'; ++p) *at++ = *p;
    *at = '\0';
}

bool write_crash_file(const char (&name)[crash_file_name_size], const char* bytes, std::size_t size) noexcept {
    wchar_t wide[crash_file_name_size];
    std::size_t n = 0;
    for (; n + 1 < crash_file_name_size && name[n] != '\0'; ++n) wide[n] = static_cast<unsigned char>(name[n]);
    wide[n] = L'\0';
    HANDLE file = open_in_folder(wide, FILE_WRITE_DATA, file_overwrite_if);
    if (file == nullptr) return false;
    const bool ok = write_all(file, bytes, size, false);
    NtClose(file);
    return ok;
}

void prune_crash_files(std::size_t keep) noexcept {
    if (folder_length <= 4) return;
    try {
        // The Win32 calls below take an ordinary path, so the four units of nt_prefix are left
        // out.
        const std::wstring dos_folder(folder + 4, folder_length - 4);
        std::vector<std::wstring> names;
        WIN32_FIND_DATAW found{};
        const std::wstring pattern = dos_folder + crash_file_prefix + L"*.txt";
        HANDLE search = FindFirstFileW(pattern.c_str(), &found);
        if (search == INVALID_HANDLE_VALUE) return;
        do {
            if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) names.emplace_back(found.cFileName);
        } while (FindNextFileW(search, &found));
        FindClose(search);
        // The names hold the date and time from the year down: newest last.
        std::sort(names.begin(), names.end());
        if (names.size() <= keep) return;
        // Deletes from the oldest end: with 8 names and keep at 5, indexes 0 to 2 go. A file that
        // cannot be deleted is passed over.
        for (std::size_t i = 0; i + keep < names.size(); ++i) DeleteFileW((dos_folder + names[i]).c_str());
    } catch (...) {
        // Out of memory at start-up: the old files stay until the next start.
    }
}

} // namespace tw::crash
