#include "runtime/crash/crash_places.hpp"

#include <cstring>

namespace tw::crash {
namespace {

using lock_fn = LONG(NTAPI*)(ULONG flags, ULONG* disposition, ULONG_PTR* cookie);
using unlock_fn = LONG(NTAPI*)(ULONG flags, ULONG_PTR cookie);
constexpr ULONG lock_try_only = 2;
constexpr ULONG lock_acquired = 1;

template <typename F>
F ntdll_function(const char* name) noexcept {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr ? reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(ntdll, name))) : nullptr;
}

bool readable(std::uintptr_t address, std::size_t size) noexcept {
    MEMORY_BASIC_INFORMATION info{};
    if (VirtualQuery(reinterpret_cast<const void*>(address), &info, sizeof info) == 0) return false;
    if (info.State != MEM_COMMIT || (info.Protect & (PAGE_NOACCESS | PAGE_GUARD)) != 0) return false;
    return address + size <= reinterpret_cast<std::uintptr_t>(info.BaseAddress) + info.RegionSize;
}

// The image's NT headers, checked enough to be read; null when base holds no image.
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

const IMAGE_EXPORT_DIRECTORY* export_directory(std::uintptr_t base, std::uint32_t& start, std::uint32_t& size) noexcept {
    const IMAGE_NT_HEADERS64* headers = image_headers(base);
    if (headers == nullptr || headers->OptionalHeader.NumberOfRvaAndSizes <= IMAGE_DIRECTORY_ENTRY_EXPORT)
        return nullptr;
    const IMAGE_DATA_DIRECTORY& entry = headers->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    if (entry.VirtualAddress == 0 || entry.Size < sizeof(IMAGE_EXPORT_DIRECTORY) ||
        entry.VirtualAddress >= headers->OptionalHeader.SizeOfImage)
        return nullptr;
    start = entry.VirtualAddress;
    size = entry.Size;
    return reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(base + entry.VirtualAddress);
}

void copy_name(char (&out)[192], const char* name) noexcept {
    std::size_t n = 0;
    while (n + 1 < sizeof out && name[n] != '\0') {
        out[n] = name[n];
        ++n;
    }
    out[n] = '\0';
}

} // namespace

loader_lock_turn::loader_lock_turn(DWORD wait_ms) noexcept {
    static const auto lock = ntdll_function<lock_fn>("LdrLockLoaderLock");
    if (lock == nullptr) return;
    const ULONGLONG deadline = GetTickCount64() + wait_ms;
    for (;;) {
        ULONG disposition = 0;
        ULONG_PTR cookie = 0;
        if (lock(lock_try_only, &disposition, &cookie) >= 0 && disposition == lock_acquired) {
            cookie_ = cookie;
            return;
        }
        if (GetTickCount64() >= deadline) return;
        Sleep(5);
    }
}

loader_lock_turn::~loader_lock_turn() {
    static const auto unlock = ntdll_function<unlock_fn>("LdrUnlockLoaderLock");
    if (cookie_ != 0 && unlock != nullptr) unlock(0, cookie_);
}

module_place find_module(std::uintptr_t address, bool by_file_name) noexcept {
    module_place place;
    MEMORY_BASIC_INFORMATION info{};
    if (VirtualQuery(reinterpret_cast<const void*>(address), &info, sizeof info) == 0 || info.Type != MEM_IMAGE)
        return place;
    const auto base = reinterpret_cast<std::uintptr_t>(info.AllocationBase);
    if (image_headers(base) == nullptr) return place;
    place.base = base;
    copy_name(place.name, "?");
    if (by_file_name) {
        wchar_t path[MAX_PATH + 1] = {};
        const DWORD length = GetModuleFileNameW(reinterpret_cast<HMODULE>(base), path, MAX_PATH);
        if (length > 0 && length < MAX_PATH) {
            DWORD start = length;
            while (start > 0 && path[start - 1] != L'\\' && path[start - 1] != L'/') --start;
            const int n = WideCharToMultiByte(CP_UTF8, 0, path + start, static_cast<int>(length - start), place.name,
                                              sizeof place.name - 1, nullptr, nullptr);
            if (n > 0) {
                place.name[n] = '\0';
                return place;
            }
        }
    }
    std::uint32_t start = 0, size = 0;
    const IMAGE_EXPORT_DIRECTORY* exports = export_directory(base, start, size);
    if (exports != nullptr && exports->Name != 0 && readable(base + exports->Name, 1))
        copy_name(place.name, reinterpret_cast<const char*>(base + exports->Name));
    return place;
}

void* find_export(HMODULE module, const char* name) noexcept {
    const auto base = reinterpret_cast<std::uintptr_t>(module);
    std::uint32_t start = 0, size = 0;
    const IMAGE_EXPORT_DIRECTORY* exports = export_directory(base, start, size);
    if (exports == nullptr || name == nullptr) return nullptr;
    const auto* names = reinterpret_cast<const std::uint32_t*>(base + exports->AddressOfNames);
    const auto* ordinals = reinterpret_cast<const std::uint16_t*>(base + exports->AddressOfNameOrdinals);
    const auto* functions = reinterpret_cast<const std::uint32_t*>(base + exports->AddressOfFunctions);
    for (DWORD i = 0; i < exports->NumberOfNames; ++i) {
        if (std::strcmp(reinterpret_cast<const char*>(base + names[i]), name) != 0) continue;
        if (ordinals[i] >= exports->NumberOfFunctions) return nullptr;
        const std::uint32_t rva = functions[ordinals[i]];
        if (rva == 0 || (rva >= start && rva < start + size)) return nullptr; // none, or forwarded
        return reinterpret_cast<void*>(base + rva);
    }
    return nullptr;
}

namespace {

bool in_image(std::uintptr_t address) noexcept {
    MEMORY_BASIC_INFORMATION info{};
    return VirtualQuery(reinterpret_cast<const void*>(address), &info, sizeof info) != 0 && info.Type == MEM_IMAGE;
}

// A frame kept in a register must lie on the stack, or unwinding it would read from
// wherever that register points.
template <typename OnStack>
bool frame_register_usable(const CONTEXT& context, DWORD64 image_base, const RUNTIME_FUNCTION& function,
                           OnStack on_stack) noexcept {
    const auto* info = reinterpret_cast<const std::uint8_t*>(image_base + function.UnwindData);
    const unsigned frame_register = info[3] & 0x0F;
    return frame_register == 0 || on_stack((&context.Rax)[frame_register]);
}

} // namespace

bool no_handler_reached(CONTEXT& context, std::uintptr_t stack_base, const void* cpp_only) noexcept {
    constexpr int max_walk = 256;
    const std::uintptr_t stack_low = context.Rsp;
    const auto on_stack = [&](std::uint64_t address) {
        return address >= stack_low && address < stack_base && stack_base - address >= 8;
    };
    for (int i = 0; i < max_walk; ++i) {
        if (!on_stack(context.Rsp)) return true;
        const std::uint64_t pc = context.Rip;
        DWORD64 image_base = 0;
        PRUNTIME_FUNCTION function = RtlLookupFunctionEntry(pc, &image_base, nullptr);
        if (function != nullptr) {
            if (!frame_register_usable(context, image_base, *function, on_stack)) return true;
            PVOID handler_data = nullptr;
            DWORD64 establisher = 0;
            const auto handler = RtlVirtualUnwind(UNW_FLAG_EHANDLER, image_base, pc, function, &context,
                                                  &handler_data, &establisher, nullptr);
            // A handler will be asked; what it does is its own matter.
            if (handler != nullptr && reinterpret_cast<const void*>(handler) != cpp_only) return false;
        } else {
            // Without unwind data the platform treats code in an image as a leaf function and
            // gives up on any other.
            if (!in_image(pc)) return true;
            context.Rip = *reinterpret_cast<const DWORD64*>(context.Rsp);
            context.Rsp += 8;
        }
        if (context.Rip == 0) return true;
    }
    return false; // too deep to tell: leave it to the platform
}

std::size_t walk_stack(CONTEXT& context, std::uintptr_t stack_base, std::uintptr_t* frames,
                       std::size_t max_frames) noexcept {
    const std::uintptr_t stack_low = context.Rsp;
    const auto on_stack = [&](std::uint64_t address) {
        return address >= stack_low && address < stack_base && stack_base - address >= 8;
    };
    std::size_t count = 0;
    while (count < max_frames) {
        const std::uint64_t pc = context.Rip;
        if (pc == 0 && count > 0) break;
        frames[count++] = pc;
        if (!on_stack(context.Rsp)) break;
        DWORD64 image_base = 0;
        PRUNTIME_FUNCTION function = pc != 0 ? RtlLookupFunctionEntry(pc, &image_base, nullptr) : nullptr;
        if (function == nullptr) {
            // A leaf function, or code without unwind data: the return address is on top.
            context.Rip = *reinterpret_cast<const DWORD64*>(context.Rsp);
            context.Rsp += 8;
        } else {
            if (!frame_register_usable(context, image_base, *function, on_stack)) break;
            PVOID handler_data = nullptr;
            DWORD64 establisher = 0;
            RtlVirtualUnwind(UNW_FLAG_NHANDLER, image_base, pc, function, &context, &handler_data, &establisher,
                             nullptr);
        }
        if (!on_stack(context.Rsp) && context.Rsp != stack_base) break;
    }
    return count;
}

} // namespace tw::crash
