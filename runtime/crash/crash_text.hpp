#pragma once
// The text side of the crash report: a line built in a fixed buffer (nothing allocates, the
// heap may be what broke) and the names of exception codes. Needs no platform header.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tw::crash {

// A line of at most `capacity` bytes; what does not fit is cut, never overflowed.
class fixed_line {
public:
    static constexpr std::size_t capacity = 600;

    fixed_line& text(std::string_view part) noexcept;
    // Up to max_bytes of a NUL-terminated text; a null pointer adds "-".
    fixed_line& c_text(const char* part, std::size_t max_bytes) noexcept;
    // "0x" and the value in upper-case hex, padded with zeros to at least `digits` digits.
    fixed_line& hex(std::uint64_t value, int digits = 1) noexcept;
    fixed_line& dec(std::int64_t value) noexcept;
    void clear() noexcept { size_ = 0; }

    std::string_view view() const noexcept { return {bytes_, size_}; }

private:
    char bytes_[capacity] = {};
    std::size_t size_ = 0;
};

// "access violation", "stack overflow", ... for the codes a crash is made of;
// "unknown exception" for any other.
const char* exception_name(std::uint32_t code) noexcept;

// What an access violation tried, from its first parameter: "read", "write", "execute";
// "access" for a value the platform does not define.
const char* access_kind(std::uint64_t operation) noexcept;

} // namespace tw::crash
