#include "runtime/hooks/tables/image_tables.hpp"

#include <cstring>

#include <windows.h>

#include "runtime/hooks/patching/code_access.hpp"

namespace tw::hooks {
namespace {

// Reads a T at rva of the image, within its extent; false when it lies outside or is not readable.
template <class T>
bool read_at(const image_extent& image, std::uint64_t rva, T& out) noexcept {
    if (rva > image.end - image.begin || image.end - image.begin - rva < sizeof(T)) return false;
    return copy_readable(reinterpret_cast<const void*>(image.begin + rva), reinterpret_cast<std::uint8_t*>(&out),
                         sizeof(T)) == sizeof(T);
}

// Compares the NUL-terminated name at rva with name (ignoring case when asked), reading it
// byte by byte inside the image.
bool name_at(const image_extent& image, std::uint64_t rva, const char* name, bool ignore_case) noexcept {
    for (std::size_t i = 0;; ++i) {
        char c = 0;
        if (!read_at(image, rva + i, c)) return false;
        char wanted = name[i];
        if (ignore_case) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            if (wanted >= 'A' && wanted <= 'Z') wanted = static_cast<char>(wanted - 'A' + 'a');
        }
        if (c != wanted) return false;
        if (c == '\0') return true;
    }
}

bool nt_headers(const void* base, IMAGE_NT_HEADERS64& headers) noexcept {
    IMAGE_DOS_HEADER dos;
    if (copy_readable(base, reinterpret_cast<std::uint8_t*>(&dos), sizeof dos) != sizeof dos ||
        dos.e_magic != IMAGE_DOS_SIGNATURE || dos.e_lfanew <= 0 || dos.e_lfanew > 0x10000)
        return false;
    const auto* at = static_cast<const std::uint8_t*>(base) + dos.e_lfanew;
    return copy_readable(at, reinterpret_cast<std::uint8_t*>(&headers), sizeof headers) == sizeof headers &&
           headers.Signature == IMAGE_NT_SIGNATURE && headers.OptionalHeader.Magic == IMAGE_NT_OPTIONAL_HDR64_MAGIC;
}

} // namespace

image_extent image_at(const void* base) noexcept {
    IMAGE_NT_HEADERS64 headers;
    if (base == nullptr || !nt_headers(base, headers)) return {};
    const auto begin = reinterpret_cast<std::uintptr_t>(base);
    return {begin, begin + headers.OptionalHeader.SizeOfImage};
}

import_lookup find_import_slot(const void* base, const char* dll, const char* function, void**& slot) noexcept {
    IMAGE_NT_HEADERS64 headers;
    if (base == nullptr || !nt_headers(base, headers)) return import_lookup::no_such_dll;
    const image_extent image = image_at(base);
    const IMAGE_DATA_DIRECTORY& imports = headers.OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    bool dll_seen = false;
    for (std::uint64_t at = imports.VirtualAddress; imports.VirtualAddress != 0; at += sizeof(IMAGE_IMPORT_DESCRIPTOR)) {
        IMAGE_IMPORT_DESCRIPTOR descriptor;
        if (!read_at(image, at, descriptor) || descriptor.Name == 0) break;
        if (!name_at(image, descriptor.Name, dll, true)) continue;
        dll_seen = true;
        const std::uint64_t names = descriptor.OriginalFirstThunk != 0 ? descriptor.OriginalFirstThunk : descriptor.FirstThunk;
        for (std::uint64_t i = 0;; ++i) {
            std::uint64_t entry = 0;
            if (!read_at(image, names + 8 * i, entry) || entry == 0) break;
            if ((entry & IMAGE_ORDINAL_FLAG64) != 0) continue; // by ordinal: no name to match
            if (!name_at(image, (entry & 0x7FFFFFFF) + 2, function, false)) continue; // past the hint
            slot = reinterpret_cast<void**>(image.begin + descriptor.FirstThunk + 8 * i);
            return import_lookup::found;
        }
    }
    return dll_seen ? import_lookup::no_such_function : import_lookup::no_such_dll;
}

} // namespace tw::hooks
