#pragma once
// A code page far from everything else in the test process, with every free range within
// 2 GB (and a margin) of it reserved while the object lives: no hook stub can be had within a
// jmp rel32's reach of code on it. The page itself is never freed: stubs may lead back into it.
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace hooks_test {

constexpr std::uintptr_t gigabyte = std::uintptr_t{1} << 30;
// Beyond any rel32 reach from the page, whichever end of it.
constexpr std::uintptr_t blocked_reach = 2 * gigabyte + 256 * 1024 * 1024;
constexpr std::size_t page_size = 0x10000;


// The middle of the largest free range of the address space: nothing lies within 2 GB of it
// but what the test puts there.
inline std::uintptr_t far_address() {
    MEMORY_BASIC_INFORMATION info{};
    std::uintptr_t best = 0, best_size = 0;
    for (std::uintptr_t at = 0x10000; VirtualQuery(reinterpret_cast<void*>(at), &info, sizeof info) != 0;) {
        const auto base = reinterpret_cast<std::uintptr_t>(info.BaseAddress);
        if (info.State == MEM_FREE && info.RegionSize > best_size) best = base, best_size = info.RegionSize;
        if (base + info.RegionSize <= at) break;
        at = base + info.RegionSize;
    }
    if (best_size < 3 * blocked_reach) return 0;
    return (best + best_size / 2) & ~std::uintptr_t{0xFFFF};
}

// A code page far from everything, and every free range within blocked_reach of it reserved,
// for the object's life (the page itself stays: stubs may lead back into it).
class far_code {
public:
    far_code() {
        const std::uintptr_t at = far_address();
        if (at == 0) return;
        base_ = static_cast<std::uint8_t*>(
            VirtualAlloc(reinterpret_cast<void*>(at), page_size, MEM_RESERVE | MEM_COMMIT, PAGE_EXECUTE_READWRITE));
        if (base_ == nullptr) return;
        std::memset(base_, 0xCC, page_size);
        block();
    }
    far_code(const far_code&) = delete;
    far_code& operator=(const far_code&) = delete;
    ~far_code() { unblock(); }

    // Reserves every free range within blocked_reach of the page.
    void block() {
        const auto page = reinterpret_cast<std::uintptr_t>(base_);
        MEMORY_BASIC_INFORMATION info{};
        for (std::uintptr_t at = page - blocked_reach; at < page + blocked_reach;) {
            if (VirtualQuery(reinterpret_cast<void*>(at), &info, sizeof info) == 0) break;
            const auto base = reinterpret_cast<std::uintptr_t>(info.BaseAddress);
            const std::uintptr_t end = std::min(base + info.RegionSize, page + blocked_reach);
            if (info.State == MEM_FREE) {
                const std::uintptr_t from = (std::max(base, at) + 0xFFFF) & ~std::uintptr_t{0xFFFF};
                if (from < end) {
                    if (void* r = VirtualAlloc(reinterpret_cast<void*>(from), end - from, MEM_RESERVE, PAGE_NOACCESS))
                        blockers_.push_back(r);
                    else
                        unblocked_ = true;
                }
            }
            at = end > at ? end : at + 0x10000;
        }
    }
    void unblock() {
        for (void* r : blockers_) VirtualFree(r, 0, MEM_RELEASE);
        blockers_.clear();
    }
    bool ready() const { return base_ != nullptr && !unblocked_ && !blockers_.empty(); }

    std::uint8_t* put(std::size_t offset, const std::vector<std::uint8_t>& bytes) {
        std::memcpy(base_ + offset, bytes.data(), bytes.size());
        FlushInstructionCache(GetCurrentProcess(), base_ + offset, bytes.size());
        return base_ + offset;
    }
    std::uint8_t* at(std::size_t offset) const { return base_ + offset; }

private:
    std::uint8_t* base_ = nullptr;
    std::vector<void*> blockers_;
    bool unblocked_ = false;
};

} // namespace hooks_test
