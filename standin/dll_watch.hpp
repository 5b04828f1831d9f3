#pragma once
// What --reload-on-change needs of a mod DLL's file: when it changed, and the copy the module
// runs from, so that the DLL itself stays free for the mod's build to write (Windows refuses
// to overwrite a loaded DLL).
#include <cstdint>
#include <string>

namespace tw::standin {

// A file's last write time and size; equal stamps mean an unchanged file.
struct file_stamp {
    std::uint64_t write_time = 0;
    std::uint64_t size = 0;
    bool exists = false;
    bool operator==(const file_stamp&) const = default;
};

file_stamp stamp_of(const std::wstring& path);

// Whether the file is a whole DLL (whole_dll.hpp); false when it cannot be read.
bool is_whole_dll(const std::wstring& path);

// The copy of generation n beside the DLL: "dir\my_mod.dll" -> "dir\my_mod.live-n.dll". Beside
// it, so that the module finds its own files (tw::mod::module_folder) and debug file as before.
std::wstring live_copy_path(const std::wstring& dll, unsigned generation);

// Copies dll to copy, replacing an older copy; false with the system's error code.
bool make_live_copy(const std::wstring& dll, const std::wstring& copy, unsigned long& error_code);

// Deletes a copy the launcher no longer runs (a module still mapped keeps it: nothing happens).
void remove_live_copy(const std::wstring& copy);

} // namespace tw::standin
