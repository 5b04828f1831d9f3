#pragma once
// Small functions written byte by byte into executable memory of the test process, at chosen
// offsets (so a patch can be made to straddle an 8-byte boundary or not). Pages are never
// freed: a stub may jump back into them until the process ends.
#include <windows.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <stdexcept>
#include <vector>

namespace hooks_test {

class code_page {
public:
    explicit code_page(DWORD protection = PAGE_EXECUTE_READWRITE, std::size_t size = 0x4000)
        : size_(size), protection_(protection) {
        base_ = static_cast<std::uint8_t*>(VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
        if (base_ == nullptr) throw std::runtime_error("VirtualAlloc failed");
        std::memset(base_, 0xCC, size);
        DWORD old = 0;
        VirtualProtect(base_, size, protection_, &old);
    }

    // Writes bytes at offset and returns their address.
    std::uint8_t* put(std::size_t offset, const std::vector<std::uint8_t>& bytes) {
        if (offset + bytes.size() > size_) throw std::out_of_range("code_page::put");
        DWORD old = 0;
        VirtualProtect(base_ + offset, bytes.size(), PAGE_EXECUTE_READWRITE, &old);
        std::memcpy(base_ + offset, bytes.data(), bytes.size());
        VirtualProtect(base_ + offset, bytes.size(), old, &old);
        FlushInstructionCache(GetCurrentProcess(), base_ + offset, bytes.size());
        return base_ + offset;
    }

    std::uint8_t* at(std::size_t offset) const { return base_ + offset; }

private:
    std::uint8_t* base_ = nullptr;
    std::size_t size_;
    DWORD protection_;
};

// Little-endian bytes of a value, to splice displacements and immediates into code.
template <class T>
void append(std::vector<std::uint8_t>& code, T value) {
    std::uint8_t raw[sizeof(T)];
    std::memcpy(raw, &value, sizeof(T));
    code.insert(code.end(), raw, raw + sizeof(T));
}

inline void append(std::vector<std::uint8_t>& code, std::initializer_list<std::uint8_t> bytes) {
    code.insert(code.end(), bytes);
}

// disp32 from the end of an instruction at code_address + instruction_end to destination.
inline std::int32_t rel32(const void* code_address, std::size_t instruction_end, const void* destination) {
    return static_cast<std::int32_t>(reinterpret_cast<std::intptr_t>(destination) -
                                     (reinterpret_cast<std::intptr_t>(code_address) +
                                      static_cast<std::intptr_t>(instruction_end)));
}

} // namespace hooks_test
