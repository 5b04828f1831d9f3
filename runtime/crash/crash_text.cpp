/*
 * Builds the report's pieces of text without allocating. The number writers form their digits in
 * small local buffers and, like the text writers, end in one bounded append to the line; each
 * returns the line, so calls can be chained, and a full line takes nothing more. Two lookups give
 * fixed strings for exception codes and access kinds.
 */
#include "runtime/crash/crash_text.hpp"

#include <cstring>

namespace tw::crash {
namespace {

struct code_name {
    std::uint32_t code;
    const char* name;
};

constexpr code_name exception_names[] = {
    {0xC0000005u, "access violation"},
    {0xC00000FDu, "stack overflow"},
    {0xC000001Du, "illegal instruction"},
    {0xC0000096u, "privileged instruction"},
    {0xC0000094u, "integer division by zero"},
    {0xC0000095u, "integer overflow"},
    {0xC000008Cu, "array bounds exceeded"},
    {0xC000008Du, "floating-point denormal operand"},
    {0xC000008Eu, "floating-point division by zero"},
    {0xC000008Fu, "floating-point inexact result"},
    {0xC0000090u, "floating-point invalid operation"},
    {0xC0000091u, "floating-point overflow"},
    {0xC0000092u, "floating-point stack check"},
    {0xC0000093u, "floating-point underflow"},
    {0xC0000006u, "in-page error"},
    {0xC0000008u, "invalid handle"},
    {0xC0000017u, "out of memory"},
    {0xC0000025u, "noncontinuable exception"},
    {0xC0000026u, "invalid disposition"},
    {0xC0000374u, "heap corruption"},
    {0xC0000409u, "stack buffer overrun"},
    {0xC0000420u, "assertion failure"},
    {0x80000002u, "datatype misalignment"},
    {0x80000003u, "breakpoint"},
    {0x80000004u, "single step"},
    {0x80000001u, "guard page violation"},
    {0x20474343u, "C++ exception"},        // thrown by GCC-built code
    {0xE06D7363u, "C++ exception (MSVC)"}, // thrown by code built with Microsoft's compiler
};

constexpr char hex_digits[] = "0123456789ABCDEF";

} // namespace

// size_ stays at or below capacity, so room can't wrap. With 595 of 600 bytes used, a part of 10
// bytes adds its first 5.
fixed_line& fixed_line::text(std::string_view part) noexcept {
    const std::size_t room = capacity - size_;
    const std::size_t n = part.size() < room ? part.size() : room;
    // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (n > 0) std::memcpy(bytes_ + size_, part.data(), n);
    size_ += n;
    return *this;
}

fixed_line& fixed_line::c_text(const char* part, std::size_t max_bytes) noexcept {
    if (part == nullptr) return text("-");
    // Stops at max_bytes before it looks at the next byte, so an array filled to its end without a
    // NUL is not overrun.
    std::size_t n = 0;
    while (n < max_bytes && part[n] != '\0') ++n;
    return text(std::string_view(part, n));
}

// Digits are gathered lowest first and turned round at the end. The loop runs at least once, so 0
// gives "0x0"; hex(0x1B, 8) gives "0x0000001B". More than 16 digits are not written, whatever
// padding is asked for.
fixed_line& fixed_line::hex(std::uint64_t value, int digits) noexcept {
    char buffer[16];
    int n = 0;
    do {
        buffer[n++] = hex_digits[value & 0xF];
        value >>= 4;
    } while (value != 0 && n < 16);
    while (n < digits && n < 16) buffer[n++] = '0';
    char out[18] = {'0', 'x'};
    for (int i = 0; i < n; ++i) out[2 + i] = buffer[n - 1 - i];
    return text(std::string_view(out, static_cast<std::size_t>(2 + n)));
}

// A 64-bit magnitude has at most 20 digits, and out has one byte more for the sign.
fixed_line& fixed_line::dec(std::int64_t value) noexcept {
    char buffer[20];
    int n = 0;
    // Through unsigned, so that the most negative value is printed right too.
    std::uint64_t magnitude = value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
    do {
        buffer[n++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    char out[21];
    int k = 0;
    if (value < 0) out[k++] = '-';
    while (n > 0) out[k++] = buffer[--n];
    return text(std::string_view(out, static_cast<std::size_t>(k)));
}

const char* exception_name(std::uint32_t code) noexcept {
    for (const auto& entry : exception_names)
        if (entry.code == code) return entry.name;
    return "unknown exception";
}

const char* access_kind(std::uint64_t operation) noexcept {
    switch (operation) {
    case 0: return "read";
    case 1: return "write";
    case 8: return "execute";
    default: return "access";
    }
}

} // namespace tw::crash
