#pragma once
// Writing bytes into code that other threads may be executing.
#include <cstddef>
#include <cstdint>

namespace tw::hooks {

// Whether [address, address + length) lies within one aligned 8-byte word.
constexpr bool within_one_word(std::uintptr_t address, std::size_t length) noexcept {
    return (address % 8) + length <= 8;
}

// Copies length bytes from source to address. Within one aligned 8-byte word: one 8-byte
// compare-and-swap (retried until it succeeds), so a thread executing or reading the word sees
// the whole old or the whole new word, and bytes of the word outside the range keep the value
// they had at the successful swap. Otherwise: a plain copy (the caller makes that safe).
// The memory must be writable.
void write_code_bytes(void* address, const void* source, std::size_t length) noexcept;

} // namespace tw::hooks
