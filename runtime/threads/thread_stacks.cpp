#include "runtime/threads/thread_stacks.hpp"

#include <windows.h>

#include "runtime/hooks/patching/code_patch_lock.hpp"
#include "runtime/hooks/registry/hook_registry.hpp"
#include "runtime/threads/thread_freeze.hpp"
#include "runtime/threads/image_unwind_table.hpp"

namespace tw::hooks {
namespace {

constexpr int max_frames = 256;
constexpr DWORD look_again_ms = 10;
// How long the helper that inspects threads may take to end after the look.
constexpr std::uint32_t helper_end_wait_ms = 1000;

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
        if (RUNTIME_FUNCTION* entry = image_function_entry(pc, base)) {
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
