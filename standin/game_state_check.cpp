/*
 * Compares the running image with what it should hold: code against the executable on disk, texts
 * against the starting texts, mark fields against zero. Each check takes the image base and adds
 * RVAs, from the file's section table or from the build descriptor. Text objects and code are
 * probed with VirtualQuery before they are read, so a bad pointer gives a negative result instead
 * of a crash. Nothing here writes to the game, and no lock is taken.
 */
#include "standin/game_state_check.hpp"

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "standin/game_texts.hpp"

namespace tw::standin {
namespace {

// Committed and readable over [p, p+n): a mod may have left a dangling text pointer.
bool readable(const void* p, std::size_t n) {
    constexpr DWORD can_read = PAGE_READONLY | PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READ |
                               PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
    auto at = reinterpret_cast<std::uintptr_t>(p);
    const std::uintptr_t end = at + n;
    // A stray pointer near the top of the address space would wrap around, and the loop would then
    // accept the range without a query.
    if (end < at) return false;
    while (at < end) {
        MEMORY_BASIC_INFORMATION mbi{};
        if (VirtualQuery(reinterpret_cast<void*>(at), &mbi, sizeof mbi) == 0) return false;
        // Touching a guard page raises an exception and clears its guard, so it counts as
        // unreadable even when its other bits allow reading.
        if (mbi.State != MEM_COMMIT || (mbi.Protect & PAGE_GUARD) || !(mbi.Protect & can_read)) return false;
        // Goes on at the end of the region found. For 16 bytes at 0x1FF8 with a region ending at
        // 0x2000, the next query is at 0x2000, because the range ends at 0x2008.
        at = reinterpret_cast<std::uintptr_t>(mbi.BaseAddress) + mbi.RegionSize;
    }
    return true;
}

bool text_is(const std::byte* object, const char* expected) {
    if (!readable(object, sizeof(game_text))) return false;
    // Works on a copy, so the pointer and size that are tested are also the ones used.
    game_text t;
    std::memcpy(&t, object, sizeof t);
    const std::size_t length = std::strlen(expected);
    // The size is compared first, so length + 1 bytes cover both texts including the NUL; a text
    // that lost its terminator does not match.
    return t.data != nullptr && t.size == length && readable(t.data, length + 1) &&
           std::memcmp(t.data, expected, length + 1) == 0;
}

class file_handle {
public:
    explicit file_handle(HANDLE h) : h_(h) {}
    ~file_handle() {
        if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
    }
    file_handle(const file_handle&) = delete;
    file_handle& operator=(const file_handle&) = delete;
    bool ok() const { return h_ != INVALID_HANDLE_VALUE; }
    // A read at an offset of the synchronous handle: the offset travels in the OVERLAPPED.
    bool read_at(std::uint64_t offset, void* buffer, DWORD size) const {
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(offset);
        at.OffsetHigh = static_cast<DWORD>(offset >> 32);
        DWORD got = 0;
        // ReadFile succeeds with fewer bytes at the end of a file, so a short read has to be
        // caught by its count.
        return ReadFile(h_, buffer, size, &got, &at) && got == size;
    }

private:
    HANDLE h_;
};

} // namespace

code_comparison compare_code_with_file(const std::byte* image_base) {
    code_comparison result;
    wchar_t path[MAX_PATH * 2] = {};
    const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH * 2);
    // A return equal to the buffer size means that the path was truncated.
    if (n == 0 || n >= MAX_PATH * 2) {
        result.error = "no executable path";
        return result;
    }
    const file_handle file(CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                       nullptr, OPEN_EXISTING, 0, nullptr));
    IMAGE_DOS_HEADER dos{};
    IMAGE_NT_HEADERS64 nt{};
    if (!file.ok() || !file.read_at(0, &dos, sizeof dos) || !file.read_at(dos.e_lfanew, &nt, sizeof nt)) {
        result.error = "executable file unreadable";
        return result;
    }
    // The section table follows the optional header, whose length is taken from the file header
    // rather than from the structure's size.
    const std::uint64_t table =
        static_cast<std::uint64_t>(dos.e_lfanew) + offsetof(IMAGE_NT_HEADERS64, OptionalHeader) +
        nt.FileHeader.SizeOfOptionalHeader;
    bool any_code = false;
    for (unsigned i = 0; i < nt.FileHeader.NumberOfSections; ++i) {
        IMAGE_SECTION_HEADER s{};
        if (!file.read_at(table + i * sizeof s, &s, sizeof s)) {
            result.error = "section table unreadable";
            return result;
        }
        if (!(s.Characteristics & IMAGE_SCN_CNT_CODE)) continue;
        any_code = true;
        // Only bytes present on both sides count. With 0x600 raw bytes and a virtual size of
        // 0x5A4, 0x5A4 are compared and the file's padding is left out; a virtual size beyond the
        // raw data has no file bytes to compare with.
        const DWORD size = std::min<DWORD>(s.SizeOfRawData, s.Misc.VirtualSize);
        std::vector<std::byte> disk(size);
        const std::byte* memory = image_base + s.VirtualAddress;
        if (!file.read_at(s.PointerToRawData, disk.data(), size) || !readable(memory, size)) {
            result.error = "code section unreadable";
            return result;
        }
        for (DWORD at = 0; at < size; ++at)
            if (disk[at] != memory[at]) {
                result.first_difference_rva = s.VirtualAddress + at;
                return result;
            }
    }
    if (!any_code) {
        // Without this, a file with no section flagged as code would pass as the same, since
        // nothing was compared.
        result.error = "no code section";
        return result;
    }
    result.same = true;
    return result;
}

bool texts_are_own(const std::byte* image_base, const build_descriptor& build) {
    for (std::size_t s = 0; s < text_structure_count; ++s)
        for (std::size_t t = 0; t < 2; ++t)
            if (!text_is(image_base + build.text_structure_rva[s] + structure_text_offsets[t], structure_texts[s][t]))
                return false;
    // The server has no current text object, so its structures alone decide.
    if (build.is_server != 0) return true;
    std::uint64_t pointer = 0;
    std::memcpy(&pointer, image_base + build.current_text_object_pointer_rva, sizeof pointer);
    const auto* object = reinterpret_cast<const std::byte*>(pointer);
    // The pointer is read from game memory and may be changed by a mod, so the whole object is
    // probed before offsets into it are used.
    if (object == nullptr || !readable(object, current_text_object_size)) return false;
    for (std::size_t t = 0; t < 3; ++t)
        if (!text_is(object + current_object_text_offsets[t], current_object_texts[t])) return false;
    return true;
}

bool marks_present(const std::byte* image_base, const build_descriptor& build) {
    for (std::uint32_t i = 0; i < build.markable_object_count; ++i) {
        std::uint64_t mark = 0;
        std::memcpy(&mark, image_base + build.markable_object_table_rva + std::size_t{i} * build.markable_object_stride +
                               markable_object_mark_offset,
                    sizeof mark);
        if (mark != 0) return true;
    }
    return false;
}

} // namespace tw::standin
