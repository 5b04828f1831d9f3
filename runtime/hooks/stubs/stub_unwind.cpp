#include "runtime/hooks/stubs/stub_unwind.hpp"

#include <cstring>

#include "runtime/hooks/stubs/hook_layout.hpp"
#include "runtime/hooks/stubs/stub_code.hpp"

namespace tw::hooks {
namespace {

constexpr std::uint8_t push_nonvolatile = 0, small_allocation = 2, set_frame_register = 3;
constexpr std::size_t entry_size = 12;
constexpr std::size_t info_size = 4 + 2 * stub_unwind_code_count;

std::size_t align4(std::size_t value) noexcept { return (value + 3) / 4 * 4; }

void put_u32(std::uint8_t* at, std::uint32_t value) noexcept { std::memcpy(at, &value, 4); }

} // namespace

// push [location] (the context's rip); pushfq; push r15 .. r8, rdi, rsi, rbp, rsp;
// add [rsp], 104; push rbx, rdx, rcx, rax; mov rbx, rsp. The volatile registers' slots are
// plain allocations: only the callee-saved ones must come back for the frames above. The
// location's slot has no code: it is the frame's return address, so a walk goes on at the
// hooked location with its rsp, and the game's own unwind data takes it on from there (the
// right caller for a hook inside a function as well as at its start).
const stub_unwind_code stub_unwind_codes[stub_unwind_code_count] = {
    {0x27, set_frame_register, 0},
    {0x24, small_allocation, 0}, // rax
    {0x23, small_allocation, 0}, // rcx
    {0x22, small_allocation, 0}, // rdx
    {0x21, push_nonvolatile, 3}, // rbx
    {0x1b, small_allocation, 0}, // the rsp slot
    {0x1a, push_nonvolatile, 5}, // rbp
    {0x19, push_nonvolatile, 6}, // rsi
    {0x18, push_nonvolatile, 7}, // rdi
    {0x17, small_allocation, 0}, // r8
    {0x15, small_allocation, 0}, // r9
    {0x13, small_allocation, 0}, // r10
    {0x11, small_allocation, 0}, // r11
    {0x0f, push_nonvolatile, 12},
    {0x0d, push_nonvolatile, 13},
    {0x0b, push_nonvolatile, 14},
    {0x09, push_nonvolatile, 15},
    {0x07, small_allocation, 0}, // rflags
};

stub_unwind_layout stub_unwind_layout_for(std::size_t region_size, std::size_t block_count) noexcept {
    stub_unwind_layout layout{};
    layout.table_offset = align4(block_count * stub_block_size);
    layout.entry_count = block_count;
    layout.info_offset = layout.table_offset + block_count * entry_size;
    const std::size_t end = layout.info_offset + info_size;
    layout.bytes = block_count > 0 && end <= region_size ? end - layout.table_offset : 0;
    return layout;
}

void write_stub_unwind(std::uint8_t* region, const stub_unwind_layout& layout) noexcept {
    if (region == nullptr || layout.bytes == 0) return;
    for (std::size_t b = 0; b < layout.entry_count; ++b) {
        std::uint8_t* entry = region + layout.table_offset + b * entry_size;
        const auto begin = static_cast<std::uint32_t>(b * stub_block_size + stub_dispatch_offset);
        put_u32(entry, begin);
        put_u32(entry + 4, begin + static_cast<std::uint32_t>(stub_dispatch_code_size));
        put_u32(entry + 8, static_cast<std::uint32_t>(layout.info_offset));
    }
    std::uint8_t* info = region + layout.info_offset;
    info[0] = 1; // version 1, no handler
    info[1] = stub_prologue_size;
    info[2] = static_cast<std::uint8_t>(stub_unwind_code_count);
    info[3] = stub_frame_register; // frame register rbx, offset 0
    for (std::size_t i = 0; i < stub_unwind_code_count; ++i) {
        info[4 + 2 * i] = stub_unwind_codes[i].end_offset;
        info[5 + 2 * i] = static_cast<std::uint8_t>(stub_unwind_codes[i].operation | stub_unwind_codes[i].info << 4);
    }
}

} // namespace tw::hooks
