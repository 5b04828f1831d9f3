/*
 * Finds the function that holds an address, using only bytes the caller already has. One lookup
 * scans the COFF symbol table in a DLL's file bytes, the other the export directory of an image as
 * it lies mapped; both begin with the same header reader and stop with an empty hit when an offset
 * leaves the given bytes. A separate step turns a mangled name into readable text in the caller's
 * buffer. A hit's name is a view into the file or image, so those bytes must stay mapped while the
 * hit is in use.
 */
#include "runtime/crash/crash_symbols.hpp"

#include <cstring>

namespace tw::crash {
namespace {

// A view of bytes whose every read is checked.
class bytes_view {
public:
    // A null pointer gets size 0, so has() refuses every read of one byte or more and the pointer
    // is not followed.
    bytes_view(const std::uint8_t* data, std::size_t size) noexcept : data_(data), size_(data != nullptr ? size : 0) {}
    // The order matters: size_ - offset is taken only once offset <= size_ holds, so it can't
    // wrap, and offset + length is not formed at all. With 100 bytes, offset 96 and length 4 pass,
    // length 5 does not.
    bool has(std::size_t offset, std::size_t length) const noexcept {
        return offset <= size_ && length <= size_ - offset;
    }
    // A failed read clears ok and gives zero; a good read leaves ok alone. Callers can therefore
    // make several reads in a row and test ok once, before they use the values.
    template <typename T>
    T read(std::size_t offset, bool& ok) const noexcept {
        T value{};
        if (!has(offset, sizeof value)) {
            ok = false;
            return value;
        }
        // Copied rather than read through a cast pointer, because the fields need not be aligned:
        // symbol records are 18 bytes long.
        std::memcpy(&value, data_ + offset, sizeof value);
        return value;
    }
    // A NUL-terminated text at offset, at most max bytes; empty when it runs past the end.
    std::string_view text(std::size_t offset, std::size_t max) const noexcept {
        if (!has(offset, 1)) return {};
        std::size_t n = 0;
        while (n < max && offset + n < size_ && data_[offset + n] != 0) ++n;
        // A text with no NUL before the end of the bytes, or with none within max bytes, is
        // refused whole instead of cut.
        if (offset + n >= size_ || n == max) return {};
        return {reinterpret_cast<const char*>(data_ + offset), n};
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
};

constexpr std::uint32_t section_code = 0x20, section_execute = 0x20000000;
constexpr std::uint16_t function_type = 0x20;
constexpr std::size_t symbol_size = 18, section_header_size = 40;
constexpr std::size_t max_name = 4096;

// The PE headers' offset (of "PE\0\0") and the file header's fields.
struct pe_headers {
    std::size_t nt = 0;
    std::uint16_t sections = 0;
    std::uint32_t symbol_table = 0, symbols = 0;
    std::size_t section_table = 0;
    std::size_t optional = 0;
    bool ok = false;
};

// Checks the "MZ" mark, follows the offset at 0x3C to the "PE" signature and reads the file header
// behind it. ok is set only at the end, so an early return leaves it false, and callers must test
// it before they use any other field.
pe_headers read_headers(const bytes_view& v) noexcept {
    pe_headers h;
    bool ok = true;
    if (v.read<std::uint16_t>(0, ok) != 0x5A4D || !ok) return h;
    h.nt = v.read<std::uint32_t>(0x3C, ok);
    if (!ok || v.read<std::uint32_t>(h.nt, ok) != 0x00004550 || !ok) return h;
    h.sections = v.read<std::uint16_t>(h.nt + 6, ok);
    h.symbol_table = v.read<std::uint32_t>(h.nt + 12, ok);
    h.symbols = v.read<std::uint32_t>(h.nt + 16, ok);
    const std::uint16_t optional_size = v.read<std::uint16_t>(h.nt + 20, ok);
    // The signature takes 4 bytes and the file header 20.
    h.optional = h.nt + 24;
    // The section table starts where the optional header ends, and that header's size comes from
    // the file. With nt = 0x80 and a size of 0xF0, optional is 0x98 and the section table 0x188.
    h.section_table = h.optional + optional_size;
    h.ok = ok;
    return h;
}

} // namespace

// Works in two passes: the section table gives the executable section around rva, then the symbol
// table gives the function symbol of that section with the highest start not above rva. With a
// section at 0x1000 and symbols at values 0x10 and 0x40, rva 0x1050 gives the second one with
// offset 0x10.
symbol_hit coff_symbol_at(const std::uint8_t* file, std::size_t size, std::uint32_t rva) noexcept {
    const bytes_view v(file, size);
    const pe_headers h = read_headers(v);
    symbol_hit hit;
    // The whole table is checked here, multiplied in 64 bits so that a large count can't wrap. The
    // direct reads of the 8-byte name field further down rely on this check.
    if (!h.ok || h.symbol_table == 0 || !v.has(h.symbol_table, std::size_t{h.symbols} * symbol_size)) return hit;
    // The section that holds rva, executable.
    bool ok = true;
    int section = -1;
    std::uint32_t section_start = 0, section_end = 0;
    for (std::uint16_t i = 0; i < h.sections; ++i) {
        const std::size_t at = h.section_table + i * section_header_size;
        const auto virtual_size = v.read<std::uint32_t>(at + 8, ok);
        const auto address = v.read<std::uint32_t>(at + 12, ok);
        const auto flags = v.read<std::uint32_t>(at + 36, ok);
        if (!ok) return hit;
        if (rva >= address && rva - address < virtual_size && (flags & (section_code | section_execute)) != 0) {
            // Symbols count sections from 1, so the loop index is raised by one to compare with
            // their section number.
            section = i + 1;
            section_start = address;
            section_end = address + virtual_size;
            break;
        }
    }
    if (section < 0) return hit;
    // The string table follows the last symbol directly; offsets of long names count from its
    // start.
    const std::size_t strings = h.symbol_table + std::size_t{h.symbols} * symbol_size;
    std::uint32_t best = 0;
    std::size_t best_symbol = 0;
    bool found = false;
    for (std::uint32_t i = 0; i < h.symbols; ++i) {
        const std::size_t at = h.symbol_table + std::size_t{i} * symbol_size;
        const auto value = v.read<std::uint32_t>(at + 8, ok);
        const auto number = v.read<std::int16_t>(at + 12, ok);
        const auto type = v.read<std::uint16_t>(at + 14, ok);
        const auto aux = v.read<std::uint8_t>(at + 17, ok);
        if (!ok) return hit;
        // Auxiliary records take up whole slots behind their symbol and must be stepped over, or
        // their bytes would be read as symbols. A symbol at index 5 with one such record makes the
        // loop go on at 7.
        i += aux;
        if (number != section || type != function_type) continue;
        // Added in 64 bits, so a huge value can't wrap round to a start below rva.
        const std::uint64_t start = std::uint64_t{section_start} + value;
        if (start > rva || start >= section_end) continue;
        // Of several symbols at the same start, the last in the table wins.
        if (!found || start >= best) {
            best = static_cast<std::uint32_t>(start);
            best_symbol = at;
            found = true;
        }
    }
    if (!found) return hit;
    std::string_view name;
    // Four zero bytes mean that the next four hold an offset into the string table; otherwise the
    // name stands in the field itself, with no NUL when it fills all eight bytes.
    if (v.read<std::uint32_t>(best_symbol, ok) == 0 && ok) {
        name = v.text(strings + v.read<std::uint32_t>(best_symbol + 4, ok), max_name);
    } else {
        std::size_t n = 0;
        while (n < 8 && file[best_symbol + n] != 0) ++n;
        name = {reinterpret_cast<const char*>(file + best_symbol), n};
    }
    if (!ok || name.empty()) return hit;
    hit.name = name;
    hit.offset = rva - best;
    return hit;
}

// The image is mapped, so an RVA is used directly as an offset into it, unlike in the file lookup.
// The scan covers all names because they are sorted by name, not by address.
symbol_hit export_symbol_at(const std::uint8_t* image, std::size_t image_size, std::uint32_t rva) noexcept {
    const bytes_view v(image, image_size);
    const pe_headers h = read_headers(v);
    symbol_hit hit;
    bool ok = h.ok;
    // The directory offsets below, 108 and 112, hold only for the 64-bit optional header, which
    // 0x20B marks.
    if (!ok || v.read<std::uint16_t>(h.optional, ok) != 0x20B) return hit;
    const auto directories = v.read<std::uint32_t>(h.optional + 108, ok);
    if (!ok || directories == 0) return hit;
    const auto start = v.read<std::uint32_t>(h.optional + 112, ok);
    const auto length = v.read<std::uint32_t>(h.optional + 116, ok);
    if (!ok || start == 0 || !v.has(start, 40)) return hit;
    const auto names = v.read<std::uint32_t>(start + 24, ok);
    const auto functions_at = v.read<std::uint32_t>(start + 28, ok);
    const auto count = v.read<std::uint32_t>(start + 20, ok);
    const auto names_at = v.read<std::uint32_t>(start + 32, ok);
    const auto ordinals_at = v.read<std::uint32_t>(start + 36, ok);
    if (!ok) return hit;
    std::uint32_t best = 0;
    std::uint32_t best_name = 0;
    bool found = false;
    for (std::uint32_t i = 0; i < names; ++i) {
        // Entry i of the name table belongs to entry i of the ordinal table, and that ordinal, not
        // i, is the index into the function table.
        const auto ordinal = v.read<std::uint16_t>(ordinals_at + std::size_t{i} * 2, ok);
        const auto name = v.read<std::uint32_t>(names_at + std::size_t{i} * 4, ok);
        if (!ok) return hit;
        if (ordinal >= count) continue;
        const auto function = v.read<std::uint32_t>(functions_at + std::size_t{ordinal} * 4, ok);
        if (!ok) return hit;
        // Zero is an unused slot. An address inside the export directory itself points to the text
        // of a forwarder, not to code.
        if (function == 0 || (function >= start && function - start < length)) continue; // forwarded
        // Without the limit, an address far behind the last export would get its name: from 0x1000
        // to 0x12000 is 0x11000, so that export is passed over.
        if (function > rva || rva - function > max_export_distance) continue;
        if (!found || function > best) {
            best = function;
            best_name = name;
            found = true;
        }
    }
    if (!found) return hit;
    hit.name = v.text(best_name, max_name);
    // When the name can't be read, the offset is zeroed too, so that the hit is empty as a whole.
    hit.offset = hit.name.empty() ? 0 : rva - best;
    return hit;
}

namespace {

// Reads the mangled name from the front; every step fails (false) on a form it does not know.
class name_reader {
public:
    name_reader(std::string_view in, char* out, std::size_t capacity) noexcept : in_(in), out_(out), capacity_(capacity) {}

    // Reads either a nested name (N ... E) or a single one with an optional std prefix.
    // "_ZN2tw5hooksE" puts "tw", "::" and "hooks"; what follows the E is left unread, which drops
    // the parameters.
    bool name() noexcept {
        if (!take("_Z")) return false;
        if (take("N")) {
            while (take("r") || take("V") || take("K")) {
            }
            bool first = true;
            std::string_view last;
            while (!take("E")) {
                if (in_.empty()) return false;
                if (!first) put("::");
                if (take("St")) {
                    put("std");
                } else if (peek_ctor_dtor()) {
                    // A constructor or destructor has no name of its own and repeats the class
                    // read just before: "_ZN3FooD1Ev" becomes "Foo::~Foo". With nothing before it,
                    // the name is refused.
                    if (last.empty()) return false;
                    if (in_[0] == 'D') put("~");
                    in_.remove_prefix(2);
                    put(last);
                } else if (!source_name(last)) {
                    return false;
                }
                first = false;
            }
            // size_ also counts bytes that found no room, so a name too long for out fails here
            // instead of being shown cut.
            return size_ > 0 && size_ <= capacity_;
        }
        std::string_view single;
        if (take("St")) put("std::");
        return source_name(single) && size_ <= capacity_;
    }

    std::size_t size() const noexcept { return size_; }

private:
    bool take(std::string_view prefix) noexcept {
        if (in_.substr(0, prefix.size()) != prefix) return false;
        in_.remove_prefix(prefix.size());
        return true;
    }
    bool peek_ctor_dtor() const noexcept {
        return in_.size() >= 2 && ((in_[0] == 'C' && in_[1] >= '1' && in_[1] <= '3') ||
                                   (in_[0] == 'D' && in_[1] >= '0' && in_[1] <= '2'));
    }
    // Reads a decimal length and that many bytes, as in "5hooks". At most six digits are taken, so
    // the length can't overflow, and it must fit in what is left of the input.
    bool source_name(std::string_view& last) noexcept {
        std::size_t length = 0, digits = 0;
        while (digits < in_.size() && in_[digits] >= '0' && in_[digits] <= '9' && digits < 6)
            length = length * 10 + static_cast<std::size_t>(in_[digits++] - '0');
        if (digits == 0 || length == 0 || length > in_.size() - digits) return false;
        last = in_.substr(digits, length);
        in_.remove_prefix(digits + length);
        if (last.substr(0, 11) == "_GLOBAL__N_") put("(anonymous namespace)");
        else put(last);
        return true;
    }
    void put(std::string_view part) noexcept {
        for (char c : part) {
            if (size_ < capacity_) out_[size_] = c;
            ++size_;
        }
    }

    std::string_view in_;
    char* out_;
    std::size_t capacity_;
    std::size_t size_ = 0;
};

} // namespace

// On a result of 0, out may already hold part of a name; the caller must go by the count.
std::size_t readable_name(std::string_view mangled, char* out, std::size_t capacity) noexcept {
    if (out == nullptr || capacity == 0) return 0;
    name_reader reader(mangled, out, capacity);
    return reader.name() ? reader.size() : 0;
}

} // namespace tw::crash
