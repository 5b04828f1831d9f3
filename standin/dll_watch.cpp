#include "standin/dll_watch.hpp"

#include <windows.h>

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

std::wstring live_copy_path(const std::wstring& dll, unsigned generation) {
    const std::size_t separator = dll.find_last_of(L"\\/");
    const std::size_t dot = dll.rfind(L'.');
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
