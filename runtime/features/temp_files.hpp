#pragma once
// Temporary files written for mods, and the file record lists shutdown empties with them.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "runtime/core/checked_mutex.hpp"

namespace tw::features {

struct file_record {
    std::string name;
    std::uint64_t data[2];
    std::vector<std::uint8_t> bytes;
};

// All guarded by files_lock.
extern checked_mutex files_lock;
extern std::vector<file_record> file_records;
extern std::vector<std::uint64_t> file_values;
extern std::wstring current_temp_file; // the latest temporary file, empty when none

// Writes size bytes to a new file in the user's temporary folder, named
// "tw_mods_<process id>_<module tag>_<n><extension>", records it for deletion at shutdown
// (temp_files) and makes it current_temp_file. extension may be null or empty, otherwise a
// dot followed by up to 15 letters, digits, '_' or '-'. Returns the path, or empty with a
// reason in error_text.
std::wstring write_temp_file(const void* data, std::size_t size, const char* extension,
                             std::string& error_text);

} // namespace tw::features
