/*
 * Follows the headers of a PE file from the DOS header to the section table and compares each
 * section's data range with the file size. Every header field goes through read_at, so headers cut
 * short give false, not a read past the buffer.
 */
#include "standin/whole_dll.hpp"

#include <cstring>

namespace tw::standin {
namespace {

template <typename T>
bool read_at(const std::uint8_t* head, std::size_t head_size, std::uint64_t offset, T& value) {
    // Comparing offset first keeps the subtraction from wrapping. With 64 bytes, a 4-byte read at
    // 0x3C just fits.
    if (offset > head_size || head_size - offset < sizeof value) return false;
    std::memcpy(&value, head + offset, sizeof value);
    return true;
}

constexpr std::uint64_t section_header_size = 40;

} // namespace

bool is_whole_dll_image(const std::uint8_t* head, std::size_t head_size, std::uint64_t file_size) {
    if (head == nullptr || head_size > file_size) return false;
    std::uint16_t mz = 0;
    std::uint32_t pe_offset = 0;
    if (!read_at(head, head_size, 0, mz) || mz != 0x5A4D || !read_at(head, head_size, 0x3C, pe_offset)) return false;
    std::uint32_t signature = 0;
    std::uint16_t sections = 0;
    std::uint16_t optional_size = 0;
    if (!read_at(head, head_size, pe_offset, signature) || signature != 0x00004550 ||
        !read_at(head, head_size, std::uint64_t{pe_offset} + 6, sections) ||
        !read_at(head, head_size, std::uint64_t{pe_offset} + 20, optional_size) || sections == 0)
        return false;
    // The section table follows the 4-byte signature, the 20-byte file header and the optional
    // header.
    const std::uint64_t table = std::uint64_t{pe_offset} + 24 + optional_size;
    for (std::uint64_t i = 0; i < sections; ++i) {
        std::uint32_t raw_size = 0;
        std::uint32_t raw_offset = 0;
        const std::uint64_t header = table + i * section_header_size;
        if (!read_at(head, head_size, header + 16, raw_size) || !read_at(head, head_size, header + 20, raw_offset))
            return false;
        // A section without raw data occupies no file space, so its offset is ignored. The 64-bit
        // sum cannot wrap.
        if (raw_size != 0 && std::uint64_t{raw_offset} + raw_size > file_size) return false;
    }
    return true;
}

} // namespace tw::standin
