#include "runtime/threads/thread_stacks.hpp"

#include <windows.h>

#include "runtime/hooks/patching/code_patch_lock.hpp"
#include "runtime/hooks/registry/hook_registry.hpp"
#include "runtime/threads/thread_freeze.hpp"

namespace tw::hooks {
namespace {

constexpr int max_frames = 256;
constexpr DWORD look_again_ms = 10;
// How long the helper that inspects threads may take to end after the look.
constexpr std::uint32_t helper_end_wait_ms = 1000;

// The headers of the image that holds address, or null.
const IMAGE_NT_HEADERS64* image_headers(std::uintptr_t address, std::uintptr_t& base) noexcept {
    MEMORY_BASIC_INFORMATION info{};
    if (VirtualQuery(reinterpret_cast<const void*>(address), &info, sizeof info) == 0 || info.Type != MEM_IMAGE)
        return nullptr;
    base = reinterpret_cast<std::uintptr_t>(info.AllocationBase);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    if (dos->e_magic != IMAGE_DOS_SIGNATURE || dos->e_lfanew <= 0) return nullptr;
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(base + static_cast<std::uintptr_t>(dos->e_lfanew));
    if (nt->Signature != IMAGE_NT_SIGNATURE || nt->OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR64_MAGIC)
        return nullptr;
    return nt;
}

// The function entry of the image's exception table that covers pc, or null.
RUNTIME_FUNCTION* function_entry(std::uintptr_t pc, std::uintptr_t& base) noexcept {
    const IMAGE_NT_HEADERS64* nt = image_headers(pc, base);
    if (nt == nullptr || nt->OptionalHeader.NumberOfRvaAndSizes <= IMAGE_DIRECTORY_ENTRY_EXCEPTION) return nullptr;
    const IMAGE_DATA_DIRECTORY& table = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXCEPTION];
    if (table.VirtualAddress == 0 || table.Size < sizeof(RUNTIME_FUNCTION)) return nullptr;
    auto* entries = reinterpret_cast<RUNTIME_FUNCTION*>(base + table.VirtualAddress);
    const std::uintptr_t rva = pc - base;
    std::size_t low = 0, high = table.Size / sizeof(RUNTIME_FUNCTION);
    while (low < high) {
        const std::size_t middle = low + (high - low) / 2;
        if (rva < entries[middle].BeginAddress)
            high = middle;
        else if (rva >= entries[middle].EndAddress)
            low = middle + 1;
        else
            return &entries[middle];
    }
    return nullptr;
}

struct look {
    std::uintptr_t begin;
    std::uintptr_t end;
    bool (*leave_out)(std::uint32_t) noexcept;
    std::uint32_t self;
    bool found;
};

bool inside(const look& l, std::uint64_t address) noexcept { return address >= l.begin && address < l.end; }

// Walks one stopped thread's stack; true when a frame lies in the range.
bool walk_reaches(const look& l, CONTEXT& context) noexcept {
    MEMORY_BASIC_INFORMATION stack{};
    if (VirtualQuery(reinterpret_cast<const void*>(context.Rsp), &stack, sizeof stack) == 0 || stack.State != MEM_COMMIT)
        return inside(l, context.Rip);
    // The committed part of a stack runs from the page of the stack pointer to the stack's base.
    const std::uint64_t low = context.Rsp;
    const std::uint64_t high = reinterpret_cast<std::uint64_t>(stack.BaseAddress) + stack.RegionSize;
    for (int frame = 0; frame < max_frames; ++frame) {
        if (inside(l, context.Rip)) return true;
        const std::uint64_t pc = context.Rip, sp = context.Rsp;
        std::uintptr_t base = 0;
        if (RUNTIME_FUNCTION* entry = function_entry(pc, base)) {
            void* handler_data = nullptr;
            DWORD64 establisher = 0;
            RtlVirtualUnwind(UNW_FLAG_NHANDLER, base, pc, entry, &context, &handler_data, &establisher, nullptr);
        } else {
            // A leaf, or code without unwind data: the return address is on top of the stack.
            if (sp + 8 > high) return false;
            context.Rip = *reinterpret_cast<const std::uint64_t*>(sp);
            context.Rsp = sp + 8;
        }
        if (context.Rip == 0 || context.Rsp < low || context.Rsp > high) return false;
        if (context.Rsp == sp && context.Rip == pc) return false; // no progress: the data is not right
    }
    return false;
}

bool look_at_thread(std::uint32_t thread_id, void* context, void* data) noexcept {
    look& l = *static_cast<look*>(data);
    if (thread_id == l.self || (l.leave_out != nullptr && l.leave_out(thread_id))) return true;
    if (walk_reaches(l, *static_cast<CONTEXT*>(context))) l.found = true;
    return !l.found; // one is enough
}

code_in_use look_once(look& l) noexcept {
    try {
        checked_lock lock(hook_lock);
        code_in_use result = code_in_use::unknown;
        {
            code_patch_lock patch_lock(patch_lock_wait_ms);
            if (patch_lock.held()) {
                thread_freeze frozen;
                const char* reason = nullptr;
                l.found = false;
                if (frozen.freeze(reason) && (frozen.visit_contexts(look_at_thread, &l) || l.found))
                    result = l.found ? code_in_use::yes : code_in_use::no;
            }
        }
        end_thread_freeze_helper(helper_end_wait_ms);
        return result;
    } catch (...) {
        return code_in_use::unknown; // hook_lock held by this very thread
    }
}

} // namespace

code_in_use other_threads_in_code(std::uintptr_t begin, std::uintptr_t end, bool (*leave_out)(std::uint32_t) noexcept,
                                  std::uint32_t settle_ms) noexcept {
    if (begin >= end) return code_in_use::no;
    prepare_thread_freeze();
    look l{begin, end, leave_out, GetCurrentThreadId(), false};
    const ULONGLONG deadline = GetTickCount64() + settle_ms;
    for (;;) {
        const code_in_use seen = look_once(l);
        if (seen == code_in_use::no || GetTickCount64() >= deadline) return seen;
        Sleep(look_again_ms);
    }
}

code_range image_range_of(const void* address) noexcept {
    std::uintptr_t base = 0;
    const IMAGE_NT_HEADERS64* nt = image_headers(reinterpret_cast<std::uintptr_t>(address), base);
    if (nt == nullptr) return {};
    return {base, base + nt->OptionalHeader.SizeOfImage};
}

} // namespace tw::hooks
