#pragma once
// Another hooking library, written as the widely used ones build their detours, so that tests
// can put one on top of or underneath the runtime's hooks:
//   - the patch at the target is a 5-byte jmp rel32 to a relay near it (jmp [rip+0] with the
//     detour's address), or a 14-byte absolute jmp [rip+0] with the address inline;
//   - the trampoline holds the displaced instructions, a displaced jmp rel32 turned into an
//     absolute jump to the same destination, then an absolute jump back after them;
//   - the removal writes the displaced bytes back as they were, whatever lies there now.
// The library stops the caller's threads around its writes itself (here: the test pauses its
// calling thread), as those libraries do.
#include <windows.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "tests/hooks/code_page.hpp"

namespace hooks_test {

enum class foreign_patch { jmp_rel32, jmp_absolute };

inline void append_absolute_jump(std::vector<std::uint8_t>& code, std::uint64_t destination) {
    append(code, {0xFF, 0x25, 0x00, 0x00, 0x00, 0x00});
    append(code, destination);
}

class foreign_detour {
public:
    // lengths: the instructions at target the patch displaces, in order (the library's
    // decoder). page/offset: where its relay and trampoline go (near the target).
    foreign_detour(std::uint8_t* target, foreign_patch kind, const std::vector<std::size_t>& lengths, void* detour,
                   code_page& page, std::size_t offset)
        : target_(target) {
        const std::size_t patch = kind == foreign_patch::jmp_rel32 ? 5 : 14;
        std::size_t at = 0;
        std::vector<std::uint8_t> trampoline;
        for (const std::size_t length : lengths) {
            if (at >= patch) break;
            if (target[at] == 0xE9 && length == 5) {
                std::int32_t rel = 0;
                std::memcpy(&rel, target + at + 1, 4);
                append_absolute_jump(trampoline, reinterpret_cast<std::uint64_t>(target + at + 5) + rel);
            } else {
                trampoline.insert(trampoline.end(), target + at, target + at + length);
            }
            at += length;
        }
        displaced_.assign(target, target + at);
        append_absolute_jump(trampoline, reinterpret_cast<std::uint64_t>(target + at));
        trampoline_ = page.put(offset, trampoline);
        std::vector<std::uint8_t> relay;
        append_absolute_jump(relay, reinterpret_cast<std::uint64_t>(detour));
        std::uint8_t* relay_at = page.put(offset + 64, relay);
        if (kind == foreign_patch::jmp_rel32) {
            patch_ = {0xE9};
            append(patch_, rel32(target, 5, relay_at));
        } else {
            append_absolute_jump(patch_, reinterpret_cast<std::uint64_t>(detour));
        }
        patch_.resize(at, 0x90);
    }

    void* trampoline() const { return trampoline_; }
    void place() { write(patch_); }
    void remove() { write(displaced_); }

private:
    void write(const std::vector<std::uint8_t>& bytes) {
        DWORD old = 0;
        VirtualProtect(target_, bytes.size(), PAGE_EXECUTE_READWRITE, &old);
        std::memcpy(target_, bytes.data(), bytes.size());
        VirtualProtect(target_, bytes.size(), old, &old);
        FlushInstructionCache(GetCurrentProcess(), target_, bytes.size());
    }

    std::uint8_t* target_;
    std::uint8_t* trampoline_ = nullptr;
    std::vector<std::uint8_t> displaced_;
    std::vector<std::uint8_t> patch_;
};

} // namespace hooks_test
