#include "runtime/hooks/patching/hook_chain.hpp"

#include <algorithm>
#include <cstring>

#include "runtime/hooks/patching/absolute_jump.hpp"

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

std::size_t make_patch(std::uint64_t at, std::uint64_t destination,
                       std::uint8_t (&out)[absolute_patch_size]) noexcept {
    const auto distance = static_cast<std::int64_t>(destination - (at + patch_size));
    if (distance >= INT32_MIN && distance <= INT32_MAX) {
        std::uint8_t jump[patch_size];
        make_jump(at, destination, jump);
        std::memcpy(out, jump, patch_size);
        return patch_size;
    }
    make_absolute_jump(destination, out);
    return absolute_patch_size;
}

std::uint64_t jump_destination(std::uint64_t at, const std::uint8_t* bytes, std::size_t length) noexcept {
    if (bytes == nullptr || length == 0) return 0;
    if (std::uint64_t destination = 0; read_absolute_jump(bytes, length, destination)) return destination;
    if (length < patch_size || (bytes[0] != jmp_rel32 && bytes[0] != call_rel32)) return 0;
    std::int32_t rel = 0;
    std::memcpy(&rel, bytes + 1, 4);
    return at + patch_size + static_cast<std::uint64_t>(static_cast<std::int64_t>(rel));
}

bool is_stub_for(std::uint64_t address, std::uint64_t target, const stub_header& header) noexcept {
    return header.magic == stub_magic && header.self == address && header.target == target &&
           (header.saved_length == patch_size || header.saved_length == absolute_patch_size);
}

removal_plan plan_removal(std::uint64_t target, const std::uint8_t* current, std::uint64_t stub,
                          const std::uint8_t* saved, read_stub_header_fn read_header,
                          void* context, std::uint8_t opcode) noexcept {
    return plan_removal(target, current, patch_size, stub, saved, patch_size, read_header, context, opcode);
}

removal_plan plan_removal(std::uint64_t target, const std::uint8_t* current, std::size_t current_length,
                          std::uint64_t stub, const std::uint8_t* saved, std::size_t saved_length,
                          read_stub_header_fn read_header, void* context, std::uint8_t opcode) noexcept {
    removal_plan plan;
    std::uint8_t own[absolute_patch_size] = {};
    std::size_t own_length = patch_size;
    if (opcode == jmp_rel32) {
        own_length = make_patch(target, stub, own);
    } else {
        std::uint8_t call[patch_size];
        make_jump(target, stub, call, opcode);
        std::memcpy(own, call, patch_size);
    }
    if (current == nullptr || saved == nullptr || current_length < own_length || saved_length < own_length ||
        saved_length > stub_saved_capacity || std::memcmp(current, own, own_length) != 0)
        return plan;
    plan.kind = removal_kind::restore;
    std::memcpy(plan.bytes, saved, saved_length);
    plan.length = saved_length;
    for (; plan.skipped < max_chain; ++plan.skipped) {
        const std::uint64_t next = jump_destination(target, plan.bytes, plan.length);
        stub_header header{};
        if (next == 0 || next == stub || read_header == nullptr || !read_header(next, header, context)) break;
        if (!is_stub_for(next, target, header) || header.retired == 0 || header.saved_length < plan.length) break;
        std::memcpy(plan.bytes, header.saved, header.saved_length);
        plan.length = header.saved_length;
    }
    return plan;
}

bool chain_reaches(std::uint64_t target, const std::uint8_t* current, std::uint64_t stub,
                   read_stub_header_fn read_header, void* context) noexcept {
    return chain_reaches(target, current, patch_size, stub, read_header, context);
}

bool chain_reaches(std::uint64_t target, const std::uint8_t* current, std::size_t current_length,
                   std::uint64_t stub, read_stub_header_fn read_header, void* context) noexcept {
    if (current == nullptr) return false;
    std::uint8_t bytes[stub_saved_capacity] = {};
    std::size_t length = std::min(current_length, stub_saved_capacity);
    std::memcpy(bytes, current, length);
    for (std::size_t step = 0; step < max_chain; ++step) {
        const std::uint64_t next = jump_destination(target, bytes, length);
        if (next == 0) return false;
        if (next == stub) return true;
        stub_header header{};
        if (read_header == nullptr || !read_header(next, header, context) || !is_stub_for(next, target, header))
            return false;
        std::memcpy(bytes, header.saved, header.saved_length);
        length = header.saved_length;
    }
    return true;
}

} // namespace tw::hooks
