#include "runtime/hooks/stubs/stub_code.hpp"

#include <array>
#include <cstring>

namespace tw::hooks {
namespace {

// The dispatch code (at stub_dispatch_offset), entered with every register as at the hooked
// location:
//
//   push qword [rip+header.target]  ; context.rip = the location
//   pushfq; push r15 .. r8, rdi, rsi, rbp, rsp   ; the context is built downwards
//   add qword [rsp], 104          ; context.rsp = rsp at the hooked location
//   push rbx, rdx, rcx, rax       ; context at rsp
//   mov rbx, rsp                  ; rbx = context (callee-saved, survives the callbacks)
//   cld                           ; compiled code expects DF clear; the context keeps the game's
//   and rsp, -16; add rsp, -128   ; aligned: 32 bytes shadow space, xmm0-5 at rsp+32
//   movaps [rsp+32..112], xmm0..5 ; the volatile vector registers the callbacks may change
//   mov r12, &block.in_flight; lock inc dword [r12] ; r12 is callee-saved as well
//   lea rsi, [rip+table]; lea rbp, [rsi+8]; xor edi, edi
// loop:
//   cmp edi, [rsi]; jae done      ; count read again every slot: removal sets it to 0
//   mov r8, [rbp]; test r8, r8; jz next      ; the function, read once; null = removed
//   mov rcx, rbx; mov rdx, [rbp+16]; mov r9, rbp
//   call [rip+caller]             ; caller(context, user_data, function, slot)
// next:
//   inc edi; add rbp, 24; jmp loop
// done:
//   lock dec dword [r12]
//   movaps xmm0..5, [rsp+32..112]
//   mov rsp, rbx
//   mov rax, [rbx+136]; cmp rax, [rip+header.target]; jne moved
//   <flags>                       ; below
//   pop rax, rcx, rdx, rbx; pop rbp (the rsp slot); pop rbp, rsi, rdi, r8 .. r15
//   lea rsp, [rsp+16]             ; over the rflags and rip slots, leaving the flags alone
//   jmp [rip+continue_slot]       ; the relocated copy, or the function hook's replacement
// moved:                          ; a callback changed rip
//   rcx = context.rsp when it is 8-byte aligned and not below the location's rsp, else the
//         location's rsp (rbx+144); [rcx-8] = the new rip; rcx -= 8
//   <flags>; mov [rbx+128], rcx   ; the rflags slot, read already, now says where rsp goes
//   pop rax .. r15 as above
//   mov rsp, [rsp]; ret           ; continue at the new rip with the new rsp
//
// <flags>: pushfq; pop rax; xor eax, [rbx+128]; test eax, ~0x8d5; jnz full
//   mov eax, [rbx+128]; xchg al, ah; shl al, 4; add al, 0x80 (OF from bit 11); sahf
//   full: push qword [rbx+128]; popfq   ; context intact above rsp while it traps on TF
// popfq costs more than the rest of the restore together, so it runs only when a callback
// changed a flag outside the arithmetic ones (or DF was set at the location, which cld
// cleared); otherwise the flags the context holds come back through sahf and one add. LAHF and
// SAHF in 64-bit mode are part of every processor that 64-bit Windows 8.1 and later run on.
//
// The code reaches the rest of the block with RIP-relative operands, so its bytes are the same
// in every block; only the counter's address is filled in.
//
// The callback is not called from here: this code has no unwind information, so an exception
// could not pass it. The compiled caller calls it inside a try block instead.
constexpr std::array<std::uint8_t, 376> dispatch_code = {
    0xff, 0x35, 0xc2, 0xff, 0xff, 0xff, 0x9c, 0x41, 0x57, 0x41, 0x56, 0x41, 0x55, 0x41, 0x54,
    0x41, 0x53, 0x41, 0x52, 0x41, 0x51, 0x41, 0x50, 0x57, 0x56, 0x55, 0x54, 0x48, 0x83, 0x04,
    0x24, 0x68, 0x53, 0x52, 0x51, 0x50, 0x48, 0x89, 0xe3, 0xfc, 0x48, 0x83, 0xe4, 0xf0, 0x48,
    0x83, 0xc4, 0x80, 0x0f, 0x29, 0x44, 0x24, 0x20, 0x0f, 0x29, 0x4c, 0x24, 0x30, 0x0f, 0x29,
    0x54, 0x24, 0x40, 0x0f, 0x29, 0x5c, 0x24, 0x50, 0x0f, 0x29, 0x64, 0x24, 0x60, 0x0f, 0x29,
    0x6c, 0x24, 0x70, 0x49, 0xbc, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 0xf0, 0x41,
    0xff, 0x04, 0x24, 0x48, 0x8d, 0x35, 0x4c, 0xfc, 0xff, 0xff, 0x48, 0x8d, 0x6e, 0x08, 0x31,
    0xff, 0x3b, 0x3e, 0x73, 0x21, 0x4c, 0x8b, 0x45, 0x00, 0x4d, 0x85, 0xc0, 0x74, 0x10, 0x48,
    0x89, 0xd9, 0x48, 0x8b, 0x55, 0x10, 0x49, 0x89, 0xe9, 0xff, 0x15, 0x21, 0xfc, 0xff, 0xff,
    0xff, 0xc7, 0x48, 0x83, 0xc5, 0x18, 0xeb, 0xdb, 0xf0, 0x41, 0xff, 0x0c, 0x24, 0x0f, 0x28,
    0x44, 0x24, 0x20, 0x0f, 0x28, 0x4c, 0x24, 0x30, 0x0f, 0x28, 0x54, 0x24, 0x40, 0x0f, 0x28,
    0x5c, 0x24, 0x50, 0x0f, 0x28, 0x64, 0x24, 0x60, 0x0f, 0x28, 0x6c, 0x24, 0x70, 0x48, 0x89,
    0xdc, 0x48, 0x8b, 0x83, 0x88, 0x00, 0x00, 0x00, 0x48, 0x3b, 0x05, 0x05, 0xff, 0xff, 0xff,
    0x75, 0x49, 0x9c, 0x58, 0x33, 0x83, 0x80, 0x00, 0x00, 0x00, 0xa9, 0x2a, 0xf7, 0xff, 0xff,
    0x75, 0x31, 0x8b, 0x83, 0x80, 0x00, 0x00, 0x00, 0x86, 0xe0, 0xc0, 0xe0, 0x04, 0x04, 0x80,
    0x9e, 0x58, 0x59, 0x5a, 0x5b, 0x5d, 0x5d, 0x5e, 0x5f, 0x41, 0x58, 0x41, 0x59, 0x41, 0x5a,
    0x41, 0x5b, 0x41, 0x5c, 0x41, 0x5d, 0x41, 0x5e, 0x41, 0x5f, 0x48, 0x8d, 0x64, 0x24, 0x10,
    0xff, 0x25, 0xeb, 0xfe, 0xff, 0xff, 0xff, 0xb3, 0x80, 0x00, 0x00, 0x00, 0x9d, 0xeb, 0xd4,
    0x48, 0x8b, 0x4b, 0x20, 0x48, 0x8d, 0x93, 0x90, 0x00, 0x00, 0x00, 0x48, 0x39, 0xd1, 0x72,
    0x05, 0xf6, 0xc1, 0x07, 0x74, 0x03, 0x48, 0x89, 0xd1, 0x48, 0x89, 0x41, 0xf8, 0x48, 0x8d,
    0x49, 0xf8, 0x9c, 0x58, 0x33, 0x83, 0x80, 0x00, 0x00, 0x00, 0xa9, 0x2a, 0xf7, 0xff, 0xff,
    0x75, 0x32, 0x8b, 0x83, 0x80, 0x00, 0x00, 0x00, 0x86, 0xe0, 0xc0, 0xe0, 0x04, 0x04, 0x80,
    0x9e, 0x48, 0x89, 0x8b, 0x80, 0x00, 0x00, 0x00, 0x58, 0x59, 0x5a, 0x5b, 0x5d, 0x5d, 0x5e,
    0x5f, 0x41, 0x58, 0x41, 0x59, 0x41, 0x5a, 0x41, 0x5b, 0x41, 0x5c, 0x41, 0x5d, 0x41, 0x5e,
    0x41, 0x5f, 0x48, 0x8b, 0x24, 0x24, 0xc3, 0xff, 0xb3, 0x80, 0x00, 0x00, 0x00, 0x9d, 0xeb,
    0xd3,
};
constexpr std::size_t in_flight_imm = 80; // imm64 of mov r12

static_assert(dispatch_code.size() == sizeof(hook_stub::dispatch_v2));
static_assert(dispatch_code.size() == stub_dispatch_code_size);
static_assert(dispatch_code[in_flight_imm - 2] == 0x49 && dispatch_code[in_flight_imm - 1] == 0xbc);
static_assert(dispatch_code[dispatch_call_return - 6] == 0xff && dispatch_code[dispatch_call_return - 5] == 0x15);

void put_u64(std::uint8_t* at, std::uint64_t value) noexcept { std::memcpy(at, &value, 8); }

void put_rel32(std::uint8_t* at, std::size_t from_next, std::size_t to) noexcept {
    const auto value = static_cast<std::int32_t>(static_cast<std::int64_t>(to) -
                                                 static_cast<std::int64_t>(from_next));
    std::memcpy(at, &value, 4);
}

void put_u32(std::uint8_t* at, std::uint32_t value) noexcept { std::memcpy(at, &value, 4); }

} // namespace

const std::uint8_t* stub_dispatch_code() noexcept { return dispatch_code.data(); }

void clear_stub_block(std::uint8_t* block) noexcept {
    std::memset(block, 0xCC, stub_table_offset);
    std::memset(block + stub_table_offset, 0, stub_block_size - stub_table_offset);
    std::memset(block + stub_in_flight_offset, 0, sizeof(hook_stub::in_flight));
}

bool build_stub(std::uint8_t* block, std::uint64_t block_address, const prologue_plan& plan,
                const std::uint8_t* code, std::uint64_t source, std::uint64_t caller_address,
                std::uint8_t* relocated_offsets, const char*& reason) noexcept {
    clear_stub_block(block);

    // Entry: jmp qword [rip+242] reads the dispatch slot at 248 in one aligned load.
    block[0] = 0xFF, block[1] = 0x25;
    put_rel32(block + 2, 6, stub_dispatch_slot_offset);
    put_u64(block + stub_second_slot_offset, block_address + stub_exit_path_offset);

    std::size_t written = 0;
    std::uint8_t offsets[max_displaced] = {};
    if (!relocate_prologue(plan, code, source, block_address + stub_relocated_offset,
                           block + stub_relocated_offset, stub_relocated_capacity, written, offsets, reason))
        return false;
    auto* stub = reinterpret_cast<hook_stub*>(block);
    stub->moved_count = static_cast<std::uint8_t>(plan.count);
    for (std::size_t i = 0; i < plan.count; ++i) {
        offsets[i] = static_cast<std::uint8_t>(offsets[i] + stub_relocated_offset);
        stub->moved_from[i] = plan.instructions[i].offset;
        stub->moved_to[i] = offsets[i];
        if (relocated_offsets != nullptr) relocated_offsets[i] = offsets[i];
    }

    // Exit path: jmp rel32 to the relocated copy, padded to the slot.
    block[stub_exit_path_offset] = 0xE9;
    put_rel32(block + stub_exit_path_offset + 1, stub_exit_path_offset + 5, stub_relocated_offset);
    put_u64(block + stub_dispatch_slot_offset, block_address + stub_dispatch_offset);

    std::memcpy(block + stub_dispatch_offset, dispatch_code.data(), dispatch_code.size());
    put_u64(block + stub_dispatch_offset + in_flight_imm, block_address + stub_in_flight_offset);
    put_u64(block + stub_caller_offset, caller_address);
    put_u64(block + stub_continue_slot_offset, block_address + stub_relocated_offset);
    put_u32(block + stub_features_offset, stub_feature_rip_context);

    const std::uint32_t capacity = callback_table_capacity;
    std::memcpy(block + stub_table_offset + offsetof(callback_table, capacity), &capacity, 4);

    // What another copy of the runtime needs to take this stub out of a chain.
    stub_header header{stub_magic, block_address, source, 0, static_cast<std::uint32_t>(plan.saved_length), {}};
    std::memcpy(header.saved, code, plan.saved_length);
    std::memcpy(block + stub_header_offset, &header, sizeof header);
    return true;
}

} // namespace tw::hooks
