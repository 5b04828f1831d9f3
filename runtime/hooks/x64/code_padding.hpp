#pragma once
// The bytes compilers and assemblers fill gaps with (after a function's last instruction, up to
// the next function's alignment): int3 and the nop forms. After an unconditional ret or jmp
// they never run, so a patch may cover them. Pure byte work.
#include <cstddef>
#include <cstdint>

namespace tw::hooks {

// The length of the padding instruction at code[0, available): CC; 90 with 66 prefixes (66 90:
// xchg ax,ax); 0F 1F /0 with 66 and 2E prefixes (nop dword/word [..], up to
// 66 66 2E 0F 1F 84 00 00 00 00 00). 0 for anything else, a pause or a nop with REX included.
std::size_t padding_instruction(const std::uint8_t* code, std::size_t available) noexcept;

// Whether code[from, to) is padding instructions end to end: the last one ends exactly at to.
bool padding_between(const std::uint8_t* code, std::size_t available, std::size_t from, std::size_t to) noexcept;

} // namespace tw::hooks
