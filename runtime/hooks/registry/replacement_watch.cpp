#include "runtime/hooks/registry/replacement_watch.hpp"

#include <atomic>
#include <cstddef>
#include <cstring>

#include <windows.h>

#include "runtime/hooks/patching/code_access.hpp"
#include "runtime/hooks/patching/hook_chain.hpp"
#include "runtime/hooks/stubs/hook_layout.hpp"
#include "runtime/hooks/stubs/stub_code.hpp"
#include "runtime/hooks/stubs/stub_reclaim.hpp"
#include "runtime/threads/image_unwind_table.hpp"
#include "runtime/threads/thread_freeze.hpp"

namespace tw::hooks {
namespace {

// Distinct replacements a module places; past that the last range widens to cover the new one.
constexpr std::size_t max_ranges = 256;
// Frames followed per thread: far deeper than a game thread's stack gets.
constexpr int max_frames = 512;
// Where a walk stops inside a stub: the words above rsp that are looked through.
constexpr std::size_t stub_scan_bytes = 0x200;

constinit code_range ranges[max_ranges];
constinit std::size_t range_count = 0; // guarded by hook_lock

struct thread_basic_information {
    LONG exit_status;
    void* teb;
    void* client_process;
    void* client_thread;
    ULONG_PTR affinity;
    LONG priority;
    LONG base_priority;
};
using query_thread_fn = LONG(NTAPI*)(HANDLE, int, void*, ULONG, ULONG*);
constinit std::atomic<query_thread_fn> query_thread{nullptr};

bool noted(std::uintptr_t address) noexcept {
    for (std::size_t i = 0; i < range_count; ++i)
        if (ranges[i].begin <= address && address < ranges[i].end) return true;
    return false;
}

struct stack_bounds {
    std::uintptr_t low = 0;
    std::uintptr_t high = 0;
    bool holds(std::uintptr_t address, std::size_t length = 8) const noexcept {
        return address >= low && address < high && high - address >= length;
    }
};

bool bounds_of(HANDLE thread, stack_bounds& out) noexcept {
    const query_thread_fn query = query_thread.load(std::memory_order_acquire);
    thread_basic_information info{};
    if (query == nullptr || query(thread, 0, &info, sizeof info, nullptr) < 0 || info.teb == nullptr) return false;
    std::uint64_t tib[3] = {}; // exception list, stack base, stack limit
    if (copy_readable(info.teb, reinterpret_cast<std::uint8_t*>(tib), sizeof tib) != sizeof tib) return false;
    out.high = static_cast<std::uintptr_t>(tib[1]);
    out.low = static_cast<std::uintptr_t>(tib[2]);
    return out.low < out.high;
}

bool read_word(const stack_bounds& stack, std::uintptr_t at, std::uint64_t& out) noexcept {
    if (!stack.holds(at)) return false;
    std::memcpy(&out, reinterpret_cast<const void*>(at), 8);
    return true;
}

// Any word of [from, from + stub_scan_bytes) that is an address in noted code.
bool scan_for_noted(const stack_bounds& stack, std::uintptr_t from) noexcept {
    for (std::uintptr_t at = from & ~std::uintptr_t{7}; at < from + stub_scan_bytes; at += 8) {
        std::uint64_t word = 0;
        if (!read_word(stack, at, word)) return false;
        if (noted(static_cast<std::uintptr_t>(word))) return true;
    }
    return false;
}

// The stub block of any runtime copy that holds address, 0 when none.
std::uintptr_t stub_block_at(std::uintptr_t address, stub_header& header) noexcept {
    const std::uintptr_t aligned = address & ~std::uintptr_t{63};
    for (std::uintptr_t k = 0; k * 64 < stub_block_size && k * 64 <= aligned; ++k) {
        const std::uintptr_t candidate = aligned - k * 64;
        if (read_stub_header(candidate, header, nullptr) && header.magic == stub_magic && header.self == candidate)
            return candidate;
    }
    return 0;
}

// A frame of a stub's dispatch code that called a callback: the registers at the hooked
// location come back from the context at rbx. False when rip is anywhere else in the stub.
bool leave_dispatch_frame(std::uintptr_t block, const stub_header& header, const stack_bounds& stack,
                          CONTEXT& context) noexcept {
    std::uint32_t features = 0;
    copy_readable(reinterpret_cast<const void*>(block + stub_features_offset),
                  reinterpret_cast<std::uint8_t*>(&features), sizeof features);
    // Copies from before the vector block return from the callback call earlier in their code.
    const std::size_t call_return =
        (features & stub_feature_vector_registers) != 0 ? dispatch_call_return : dispatch_rip_context_call_return;
    const bool current = (features & stub_feature_rip_context) != 0 &&
                         context.Rip == block + stub_dispatch_offset + call_return;
    const bool first_version = features == 0 && context.Rip == block + stub_dispatch_v1_offset + dispatch_v1_call_return;
    if (!current && !first_version) return false;
    std::uint64_t saved[16] = {}; // rax .. r15, the order of the context and of CONTEXT
    if (!stack.holds(context.Rbx, sizeof saved)) return false;
    std::memcpy(saved, reinterpret_cast<const void*>(context.Rbx), sizeof saved);
    std::memcpy(&context.Rax, saved, sizeof saved);
    context.Rip = header.target;
    return true;
}

// The frame register is relied on once the prologue set it.
bool frame_register_sound(std::uint64_t image_base, const RUNTIME_FUNCTION* entry, const CONTEXT& context,
                          const stack_bounds& stack) noexcept {
    std::uint8_t info[4] = {};
    if (copy_readable(reinterpret_cast<const void*>(image_base + entry->UnwindData), info, sizeof info) != sizeof info)
        return false;
    const unsigned frame_register = info[3] & 0x0F;
    if (frame_register == 0 || context.Rip - (image_base + entry->BeginAddress) < info[1]) return true;
    const std::uint64_t value = (&context.Rax)[frame_register];
    return value >= stack.low && value <= stack.high;
}

// Walks one stopped thread's stack from its registers; true when a frame lies in noted code.
bool thread_runs_noted(HANDLE thread, CONTEXT context) noexcept {
    stack_bounds stack;
    if (!bounds_of(thread, stack)) return noted(static_cast<std::uintptr_t>(context.Rip));
    for (int frame = 0; frame < max_frames; ++frame) {
        const auto rip = static_cast<std::uintptr_t>(context.Rip);
        if (rip == 0) return false;
        if (noted(rip)) return true;
        const std::uint64_t rsp = context.Rsp;
        if (!stack.holds(rsp)) return false;

        stub_header header{};
        if (const std::uintptr_t block = stub_block_at(rip, header)) {
            if (!leave_dispatch_frame(block, header, stack, context)) return scan_for_noted(stack, rsp);
        } else {
            MEMORY_BASIC_INFORMATION region{};
            if (VirtualQuery(reinterpret_cast<const void*>(rip), &region, sizeof region) == 0 ||
                region.Type != MEM_IMAGE)
                return scan_for_noted(stack, rsp); // code the unwind tables cannot describe
            // From the image's own table: a stopped thread may hold the loader's table locks.
            std::uintptr_t image_base = 0;
            RUNTIME_FUNCTION* entry = image_function_entry(rip, image_base);
            if (entry == nullptr) {
                std::uint64_t return_address = 0;
                if (!read_word(stack, rsp, return_address)) return false;
                context.Rip = return_address; // a leaf: nothing pushed, the return address at rsp
                context.Rsp = rsp + 8;
            } else {
                if (!frame_register_sound(image_base, entry, context, stack)) return false;
                void* handler_data = nullptr;
                DWORD64 establisher = 0;
                RtlVirtualUnwind(UNW_FLAG_NHANDLER, image_base, rip, entry, &context, &handler_data, &establisher,
                                 nullptr);
            }
        }
        if (context.Rsp <= rsp || !stack.holds(context.Rsp)) return false;
    }
    return false;
}

struct walk {
    bool running = false;
};

void visit_thread(void* thread, const void* context, void* data) noexcept {
    auto& state = *static_cast<walk*>(data);
    if (state.running) return;
    CONTEXT copy;
    std::memcpy(&copy, context, sizeof copy);
    if (thread_runs_noted(static_cast<HANDLE>(thread), copy)) state.running = true;
}

} // namespace

code_range replacement_range(const void* code) noexcept {
    if (query_thread.load(std::memory_order_acquire) == nullptr) {
        if (HMODULE ntdll = GetModuleHandleW(L"ntdll.dll"))
            query_thread.store(reinterpret_cast<query_thread_fn>(
                                   reinterpret_cast<void*>(GetProcAddress(ntdll, "NtQueryInformationThread"))),
                               std::memory_order_release);
    }
    const auto address = reinterpret_cast<std::uintptr_t>(code);
    DWORD64 image_base = 0;
    if (const RUNTIME_FUNCTION* entry = RtlLookupFunctionEntry(address, &image_base, nullptr)) {
        const code_range range{static_cast<std::uintptr_t>(image_base + entry->BeginAddress),
                               static_cast<std::uintptr_t>(image_base + entry->EndAddress)};
        if (range.begin <= address && address < range.end) return range;
    }
    MEMORY_BASIC_INFORMATION region{};
    if (VirtualQuery(code, &region, sizeof region) != 0 && region.Type == MEM_IMAGE) {
        const auto base = reinterpret_cast<std::uintptr_t>(region.AllocationBase);
        IMAGE_DOS_HEADER dos{};
        IMAGE_NT_HEADERS64 nt{};
        if (copy_readable(region.AllocationBase, reinterpret_cast<std::uint8_t*>(&dos), sizeof dos) == sizeof dos &&
            copy_readable(reinterpret_cast<const void*>(base + dos.e_lfanew), reinterpret_cast<std::uint8_t*>(&nt),
                          sizeof nt) == sizeof nt)
            return {base, base + nt.OptionalHeader.SizeOfImage};
    }
    return {address, address + 1};
}

void note_replacement_range(code_range range) noexcept {
    if (range.begin >= range.end) return;
    for (std::size_t i = 0; i < range_count; ++i)
        if (ranges[i].begin == range.begin && ranges[i].end == range.end) return;
    if (range_count < max_ranges) {
        ranges[range_count++] = range;
        return;
    }
    code_range& last = ranges[max_ranges - 1];
    if (range.begin < last.begin) last.begin = range.begin;
    if (range.end > last.end) last.end = range.end;
}

replacement_state replacements_running() noexcept {
    if (range_count == 0) return replacement_state::idle;
    thread_freeze frozen;
    const char* reason = nullptr;
    if (!frozen.freeze(reason)) return replacement_state::unknown;
    walk state;
    // Nothing here allocates or locks: a stopped thread may hold the heap's lock.
    const bool read = frozen.visit_handle_contexts(visit_thread, &state);
    frozen.thaw();
    if (state.running) return replacement_state::running;
    return read ? replacement_state::idle : replacement_state::unknown;
}

} // namespace tw::hooks
