#include "runtime/hooks/patching/hook_chain.hpp"

#include <cstring>

namespace tw::hooks {
namespace {

// Far more hooks on one location than mods in one game.
constexpr std::size_t max_chain = 64;

} // namespace

void make_jump(std::uint64_t at, std::uint64_t destination, std::uint8_t (&out)[patch_size],
               std::uint8_t opcode) noexcept {
    out[0] = opcode;
    const auto rel = static_cast<std::int32_t>(static_cast<std::int64_t>(destination - (at + patch_size)));
    std::memcpy(out + 1, &rel, 4);
}

std::uint64_t jump_destination(std::uint64_t at, const std::uint8_t* bytes) noexcept {
    if (bytes == nullptr || (bytes[0] != jmp_rel32 && bytes[0] != call_rel32)) return 0;
    std::int32_t rel = 0;
    std::memcpy(&rel, bytes + 1, 4);
    return at + patch_size + static_cast<std::uint64_t>(static_cast<std::int64_t>(rel));
}

bool is_stub_for(std::uint64_t address, std::uint64_t target, const stub_header& header) noexcept {
    return header.magic == stub_magic && header.self == address && header.target == target &&
           header.saved_length == patch_size;
}

removal_plan plan_removal(std::uint64_t target, const std::uint8_t* current, std::uint64_t stub,
                          const std::uint8_t* saved, read_stub_header_fn read_header,
                          void* context, std::uint8_t opcode) noexcept {
    removal_plan plan;
    std::uint8_t own[patch_size];
    make_jump(target, stub, own, opcode);
    if (current == nullptr || saved == nullptr || std::memcmp(current, own, patch_size) != 0) return plan;
    plan.kind = removal_kind::restore;
    std::memcpy(plan.bytes, saved, patch_size);
    for (; plan.skipped < max_chain; ++plan.skipped) {
        const std::uint64_t next = jump_destination(target, plan.bytes);
        stub_header header{};
        if (next == 0 || next == stub || read_header == nullptr || !read_header(next, header, context)) break;
        if (!is_stub_for(next, target, header) || header.retired == 0) break;
        std::memcpy(plan.bytes, header.saved, patch_size);
    }
    return plan;
}

bool chain_reaches(std::uint64_t target, const std::uint8_t* current, std::uint64_t stub,
                   read_stub_header_fn read_header, void* context) noexcept {
    if (current == nullptr) return false;
    std::uint8_t bytes[patch_size];
    std::memcpy(bytes, current, patch_size);
    for (std::size_t step = 0; step < max_chain; ++step) {
        const std::uint64_t next = jump_destination(target, bytes);
        if (next == 0) return false;
        if (next == stub) return true;
        stub_header header{};
        if (read_header == nullptr || !read_header(next, header, context) || !is_stub_for(next, target, header))
            return false;
        std::memcpy(bytes, header.saved, patch_size);
    }
    return true;
}

} // namespace tw::hooks
