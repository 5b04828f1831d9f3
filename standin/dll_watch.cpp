/*
 * Tells when a DLL's file has changed and whether it is complete, and manages the numbered copies
 * that are loaded in its place. A stamp is cheap and needs no open file, while the completeness
 * check reads the head of the file and passes it on with the full size. Only make_live_copy
 * reports an error code; the other calls fold failure into an empty stamp, false or silence.
 */
#include "standin/dll_watch.hpp"

#include <windows.h>

#include <vector>

#include "standin/whole_dll.hpp"

namespace tw::standin {

file_stamp stamp_of(const std::wstring& path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return {};
    file_stamp stamp;
    stamp.write_time = (static_cast<std::uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) |
                       data.ftLastWriteTime.dwLowDateTime;
    stamp.size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    stamp.exists = true;
    return stamp;
}

bool is_whole_dll(const std::wstring& path) {
    // Sharing write and delete lets a build keep writing or replace the file during the check.
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    LARGE_INTEGER size{};
    std::vector<std::uint8_t> head(whole_dll_head_size);
    DWORD read = 0;
    const bool ok = GetFileSizeEx(file, &size) && ReadFile(file, head.data(), static_cast<DWORD>(head.size()), &read, nullptr);
    CloseHandle(file);
    // Passing read rather than head.size() keeps a short file from being judged by the buffer's
    // zero filling.
    return ok && is_whole_dll_image(head.data(), read, static_cast<std::uint64_t>(size.QuadPart));
}

std::wstring live_copy_path(const std::wstring& dll, unsigned generation) {
    const std::size_t separator = dll.find_last_of(L"\\/");
    const std::size_t dot = dll.rfind(L'.');
    // In "a.b\mod" the dot belongs to the folder, so the whole path is the stem.
    const bool has_extension = dot != std::wstring::npos && (separator == std::wstring::npos || dot > separator);
    const std::wstring stem = has_extension ? dll.substr(0, dot) : dll;
    return stem + L".live-" + std::to_wstring(generation) + L".dll";
}

bool make_live_copy(const std::wstring& dll, const std::wstring& copy, unsigned long& error_code) {
    if (CopyFileW(dll.c_str(), copy.c_str(), FALSE)) return true;
    error_code = GetLastError();
    return false;
}

void remove_live_copy(const std::wstring& copy) { DeleteFileW(copy.c_str()); }

} // namespace tw::standin
