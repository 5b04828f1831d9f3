#pragma once
// Function names for the crash report's frames, found without allocating and without any
// platform call: the nearest function symbol below an address in a DLL file's COFF symbol
// table, or the nearest export in an image mapped in memory. Every offset read is checked
// against the bytes given: a damaged file or image gives no name, never a fault.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tw::crash {

struct symbol_hit {
    std::string_view name;    // empty: no symbol holds the address
    std::uint32_t offset = 0; // from the symbol's start
};

// In a PE file of size bytes: the function symbol of an executable section that starts at or
// below rva and lies in the same section.
symbol_hit coff_symbol_at(const std::uint8_t* file, std::size_t size, std::uint32_t rva) noexcept;

// In an image of image_size bytes mapped at image: the export (by name, not forwarded) that
// starts at or below rva, no further than max_export_distance below it.
inline constexpr std::uint32_t max_export_distance = 0x10000;
symbol_hit export_symbol_at(const std::uint8_t* image, std::size_t image_size, std::uint32_t rva) noexcept;

// A C++ symbol's readable name, for the common forms: "_ZN2tw5hooks13call_callbackE..." is
// "tw::hooks::call_callback", the parameters left out. Writes at most capacity bytes into out
// and gives their count; 0 for a form it does not read (templates, substitutions, operators),
// which the report then shows as it is.
std::size_t readable_name(std::string_view mangled, char* out, std::size_t capacity) noexcept;

} // namespace tw::crash
