#include "runtime/crash/crash_places.hpp"

#include <cstring>

#include <winternl.h>

#include "runtime/hooks/stubs/hook_layout.hpp"
#include "runtime/hooks/stubs/stub_code.hpp"

namespace tw::crash {
namespace {

// Stub regions are reserved at the allocation granularity.
constexpr std::uintptr_t stub_region_alignment = 64 * 1024;

// Accepts only 64-bit images whose headers start within the first 0x1000 bytes. Each step is
// checked before the next pointer is formed from it, so a damaged header yields null.
const IMAGE_NT_HEADERS64* image_headers(std::uintptr_t base) noexcept {
    if (!readable(base, sizeof(IMAGE_DOS_HEADER))) return nullptr;
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    if (dos->e_magic != IMAGE_DOS_SIGNATURE || dos->e_lfanew <= 0 || dos->e_lfanew > 0x1000) return nullptr;
    const std::uintptr_t nt = base + static_cast<std::uintptr_t>(dos->e_lfanew);
    if (!readable(nt, sizeof(IMAGE_NT_HEADERS64))) return nullptr;
    const auto* headers = reinterpret_cast<const IMAGE_NT_HEADERS64*>(nt);
    if (headers->Signature != IMAGE_NT_SIGNATURE || headers->OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR64_MAGIC)
        return nullptr;
    return headers;
}

// A frame kept in a register must lie on the stack, or unwinding it would read from
// wherever that register points.
template <typename OnStack>
bool frame_register_usable(const CONTEXT& context, DWORD64 image_base, const RUNTIME_FUNCTION& function,
                           OnStack on_stack) noexcept {
    // The low four bits of byte 3 of the unwind data number the frame register, 0 meaning none.
    // CONTEXT holds the general registers in that same order from Rax, so 5 picks Rbp.
    const auto* info = reinterpret_cast<const std::uint8_t*>(image_base + function.UnwindData);
    if (!readable(reinterpret_cast<std::uintptr_t>(info), 4)) return false;
    const unsigned frame_register = info[3] & 0x0F;
    return frame_register == 0 || on_stack((&context.Rax)[frame_register]);
}

} // namespace

// Looks at the one region that holds address, so a range running into the next region is refused
// even if that one is readable too. In a region from 0x10000 of 0x2000 bytes, 8 bytes at 0x11ff8
// pass and 9 do not. Guard pages are refused because touching one raises an exception. The answer
// holds only for the moment of the call.
bool readable(std::uintptr_t address, std::size_t size) noexcept {
    MEMORY_BASIC_INFORMATION info{};
    if (VirtualQuery(reinterpret_cast<const void*>(address), &info, sizeof info) == 0) return false;
    if (info.State != MEM_COMMIT || (info.Protect & (PAGE_NOACCESS | PAGE_GUARD)) != 0) return false;
    return address + size <= reinterpret_cast<std::uintptr_t>(info.BaseAddress) + info.RegionSize;
}

std::size_t snapshot_modules(loaded_module* out, std::size_t max) noexcept {
    // The loader's own list, read in place: the process-status functions read it the same way
    // (without the lock), but one module at a time from its start, which costs Wine tens of
    // milliseconds for a game's modules. A list that changes meanwhile ends the walk early.
    constexpr std::size_t most = 512;
    if (out == nullptr) return 0;
    const PEB* peb = nullptr;
    asm("movq %%gs:0x60, %0" : "=r"(peb)); // the thread's TEB holds the process's PEB there
    if (peb == nullptr || !readable(reinterpret_cast<std::uintptr_t>(peb->Ldr), sizeof(PEB_LDR_DATA))) return 0;
    const LIST_ENTRY* head = &peb->Ldr->InMemoryOrderModuleList;
    std::size_t n = 0;
    for (const LIST_ENTRY* link = head->Flink; link != head && n < max && n < most; link = link->Flink) {
        const auto* entry = CONTAINING_RECORD(link, LDR_DATA_TABLE_ENTRY, InMemoryOrderLinks);
        // The link sits inside the entry, so this check also covers the Flink read that moves the
        // loop on.
        if (!readable(reinterpret_cast<std::uintptr_t>(entry), sizeof *entry)) break;
        const auto base = reinterpret_cast<std::uintptr_t>(entry->DllBase);
        const IMAGE_NT_HEADERS64* headers = image_headers(base);
        if (headers == nullptr) continue;
        loaded_module& m = out[n++];
        m.base = base;
        m.size = headers->OptionalHeader.SizeOfImage;
        m.timestamp = headers->FileHeader.TimeDateStamp;
        std::memcpy(m.name, "?", 2);
        const UNICODE_STRING& path = entry->FullDllName;
        const std::size_t units = path.Length / sizeof(wchar_t);
        if (path.Buffer == nullptr || units == 0 || !readable(reinterpret_cast<std::uintptr_t>(path.Buffer), path.Length))
            continue;
        // Walks back to the last separator: for C:\g\a.dll, 10 units long, start ends at 5 and
        // a.dll remains.
        std::size_t start = units;
        while (start > 0 && path.Buffer[start - 1] != L'\\' && path.Buffer[start - 1] != L'/') --start;
        const int bytes = WideCharToMultiByte(CP_UTF8, 0, path.Buffer + start, static_cast<int>(units - start), m.name,
                                              sizeof m.name - 1, nullptr, nullptr);
        // With an explicit length the conversion adds no NUL; the byte held back from its buffer
        // is for this one.
        if (bytes > 0) m.name[bytes] = '\0';
    }
    return n;
}

const loaded_module* module_at(const loaded_module* modules, std::size_t count, std::uintptr_t address) noexcept {
    // Comparing the offset with the size avoids computing an end address that could wrap. The end
    // is exclusive: a module at 0x140000000 of size 0x5000 holds 0x140004fff but not 0x140005000.
    for (std::size_t i = 0; i < count; ++i)
        if (address >= modules[i].base && address - modules[i].base < modules[i].size) return &modules[i];
    return nullptr;
}

stub_place stub_at(std::uintptr_t address) noexcept {
    using namespace hooks;
    // This copy's blocks, and those of copies from before the vector block (1792 bytes, their
    // dispatch code 376 bytes) that another module may have placed.
    struct block_kind {
        std::size_t size;
        std::size_t dispatch_size;
    };
    constexpr block_kind kinds[] = {{stub_block_size, stub_dispatch_code_size}, {1792, 376}};
    stub_place place;
    const std::uintptr_t region = address / stub_region_alignment * stub_region_alignment;
    for (const block_kind& kind : kinds) {
        const std::uintptr_t block = region + (address - region) / kind.size * kind.size;
        if (address - block < stub_dispatch_offset || address - block >= stub_dispatch_offset + kind.dispatch_size)
            continue;
        if (!readable(block, stub_header_offset + sizeof(stub_header) + 8)) continue;
        stub_header header{};
        std::memcpy(&header, reinterpret_cast<const void*>(block + stub_header_offset), sizeof header);
        if (header.magic != stub_magic || header.self != block) continue;
        place.block = block;
        place.target = header.target;
        std::memcpy(&place.caller, reinterpret_cast<const void*>(block + stub_caller_offset), sizeof place.caller);
        return place;
    }
    return place;
}

std::size_t walk_stack(CONTEXT& context, std::uintptr_t stack_base, stack_frame* frames,
                       std::size_t max_frames) noexcept {
    // Taken before the loop, since unwinding changes context.Rsp; it stays the lower bound for the
    // whole walk.
    const std::uintptr_t stack_low = context.Rsp;
    const auto on_stack = [&](std::uint64_t address) {
        return address >= stack_low && address < stack_base && stack_base - address >= 8;
    };
    std::size_t count = 0;
    bool after_stub = false;
    while (count < max_frames) {
        const std::uint64_t pc = context.Rip;
        // A zero address is kept as the first frame, where a call through a null pointer leaves
        // it, and its caller is then read from the stack top. Further on it ends the walk.
        if (pc == 0 && count > 0) break;
        // Past a stub's dispatch code the walk is at the location it serves, where the game was.
        frames[count++] = {pc, after_stub};
        if (!on_stack(context.Rsp)) break;
        DWORD64 image_base = 0;
        PRUNTIME_FUNCTION function = pc != 0 ? RtlLookupFunctionEntry(pc, &image_base, nullptr) : nullptr;
        if (function == nullptr) {
            // A leaf function, or code without unwind data: the return address is on top.
            if (!readable(context.Rsp, 8)) break;
            context.Rip = *reinterpret_cast<const DWORD64*>(context.Rsp);
            context.Rsp += 8;
        } else {
            if (!frame_register_usable(context, image_base, *function, on_stack)) break;
            PVOID handler_data = nullptr;
            DWORD64 establisher = 0;
            RtlVirtualUnwind(UNW_FLAG_NHANDLER, image_base, pc, function, &context, &handler_data, &establisher,
                             nullptr);
        }
        // Tests the frame just left, not the new one, so the mark lands on the next frame
        // recorded.
        after_stub = stub_at(pc).block != 0;
        // Rsp may equal stack_base once the last return address is popped. That caller is still
        // recorded in the next round, and the on_stack test after it ends the walk.
        if (!on_stack(context.Rsp) && context.Rsp != stack_base) break;
    }
    return count;
}

} // namespace tw::crash
