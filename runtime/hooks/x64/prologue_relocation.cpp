#include "runtime/hooks/x64/prologue_relocation.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "runtime/hooks/patching/absolute_jump.hpp"
#include "runtime/hooks/x64/branch_scan.hpp"
#include "runtime/hooks/x64/code_padding.hpp"

namespace tw::hooks {
namespace {

bool fits_rel32(std::uint64_t from_next, std::uint64_t to) noexcept {
    const auto distance = static_cast<std::int64_t>(to - from_next);
    return distance >= std::numeric_limits<std::int32_t>::min() &&
           distance <= std::numeric_limits<std::int32_t>::max();
}

void put_rel32(std::uint8_t* at, std::uint64_t from_next, std::uint64_t to) noexcept {
    const auto value = static_cast<std::int32_t>(static_cast<std::int64_t>(to - from_next));
    std::memcpy(at, &value, 4);
}

void put_u64(std::uint8_t* at, std::uint64_t value) noexcept { std::memcpy(at, &value, 8); }

std::uint64_t branch_destination(const displaced_instruction& d, const std::uint8_t* code,
                                 std::uint64_t source) noexcept {
    if (std::uint64_t to = 0; d.absolute_jump && read_absolute_jump(code + d.offset, absolute_patch_size, to))
        return to;
    return source + d.offset + d.decoded.length +
           static_cast<std::uint64_t>(static_cast<std::int64_t>(d.decoded.displacement));
}

std::uint64_t rip_operand_address(const displaced_instruction& d, const std::uint8_t* code,
                                  std::uint64_t source) noexcept {
    std::int32_t disp;
    std::memcpy(&disp, code + d.offset + d.decoded.rip_disp_offset, 4);
    return source + d.offset + d.decoded.length +
           static_cast<std::uint64_t>(static_cast<std::int64_t>(disp));
}

std::uint64_t return_address(const displaced_instruction& d, std::uint64_t source) noexcept {
    return source + d.offset + d.decoded.length;
}

// Pushes the address after the displaced call d without touching a register or the flags:
// push imm32 (the low half, sign-extended), then mov dword [rsp+4], imm32 (the high half).
std::size_t emit_push_return(const displaced_instruction& d, std::uint64_t source, std::uint8_t* out,
                             std::size_t capacity) noexcept {
    constexpr std::size_t size = 13;
    if (capacity < size) return 0;
    const std::uint64_t address = return_address(d, source);
    const auto low = static_cast<std::uint32_t>(address);
    const auto high = static_cast<std::uint32_t>(address >> 32);
    out[0] = 0x68;
    std::memcpy(out + 1, &low, 4);
    out[5] = 0xC7, out[6] = 0x44, out[7] = 0x24, out[8] = 4;
    std::memcpy(out + 9, &high, 4);
    return size;
}

// Writes the branch of d, moved to address at, into out. Returns bytes written, 0 when short.
std::size_t emit_branch(const displaced_instruction& d, const std::uint8_t* code, std::uint64_t source,
                        std::uint64_t destination, std::uint64_t at, std::uint8_t* out, std::size_t capacity) noexcept {
    if (d.absolute_jump) return emit_jump(out, capacity, at, destination);
    switch (d.decoded.branch) {
    case branch_kind::jmp_rel8:
    case branch_kind::jmp_rel32:
        return emit_jump(out, capacity, at, destination);
    case branch_kind::jcc_rel8:
    case branch_kind::jcc_rel32:
        if (fits_rel32(at + 6, destination)) {
            if (capacity < 6) return 0;
            out[0] = 0x0F;
            out[1] = static_cast<std::uint8_t>(0x80 | d.decoded.condition);
            put_rel32(out + 2, at + 6, destination);
            return 6;
        }
        // Inverted condition skips the absolute jump: j!cc +14; jmp qword [rip+0]; address.
        if (capacity < 16) return 0;
        out[0] = static_cast<std::uint8_t>(0x70 | (d.decoded.condition ^ 1));
        out[1] = 14;
        out[2] = 0xFF, out[3] = 0x25;
        std::memset(out + 4, 0, 4);
        put_u64(out + 8, destination);
        return 16;
    case branch_kind::call_rel32: {
        // The callee gets the game's own return address and returns straight into the game.
        const std::size_t pushed = emit_push_return(d, source, out, capacity);
        if (pushed == 0) return 0;
        const std::size_t jumped = emit_jump(out + pushed, capacity - pushed, at + pushed, destination);
        return jumped == 0 ? 0 : pushed + jumped;
    }
    case branch_kind::loop_rel8: {
        // The loop's own short form, to a jump that reaches the destination, and a short jump
        // over that for the path that does not branch: loop +2; jmp +n; jmp destination.
        const std::size_t opcode = d.decoded.length - 1u; // prefixes and opcode, then rel8
        if (capacity < opcode + 3) return 0;
        std::memcpy(out, code + d.offset, opcode);
        out[opcode] = 2;
        const std::size_t jumped = emit_jump(out + opcode + 3, capacity - opcode - 3, at + opcode + 3, destination);
        if (jumped == 0) return 0;
        out[opcode + 1] = 0xEB;
        out[opcode + 2] = static_cast<std::uint8_t>(jumped);
        return opcode + 3 + jumped;
    }
    case branch_kind::none:
        break;
    }
    return 0;
}

} // namespace

std::size_t emit_jump(std::uint8_t* out, std::size_t capacity, std::uint64_t at,
                      std::uint64_t destination) noexcept {
    if (fits_rel32(at + 5, destination)) {
        if (capacity < 5) return 0;
        out[0] = 0xE9;
        put_rel32(out + 1, at + 5, destination);
        return 5;
    }
    if (capacity < 14) return 0;
    out[0] = 0xFF, out[1] = 0x25;
    std::memset(out + 2, 0, 4);
    put_u64(out + 6, destination);
    return 14;
}

namespace {

std::int64_t destination_offset(const displaced_instruction& d) noexcept {
    return static_cast<std::int64_t>(d.offset) + d.decoded.length + d.decoded.displacement;
}

// The nearest place in [from, patch_length) that a displaced branch leads to; patch_length if none.
std::size_t nearest_branch_into(const prologue_plan& plan, std::size_t from) noexcept {
    std::size_t nearest = plan.patch_length;
    for (std::size_t i = 0; i < plan.count; ++i) {
        const displaced_instruction& d = plan.instructions[i];
        if (d.decoded.branch == branch_kind::none) continue;
        const std::int64_t to = destination_offset(d);
        if (to >= static_cast<std::int64_t>(from) && to < static_cast<std::int64_t>(nearest))
            nearest = static_cast<std::size_t>(to);
    }
    return nearest;
}

// Whether the patch of patch_length bytes may cover code[end, patch_length), past the function's
// last instruction (a ret or jmp ending at end): padding that never runs, and no byte of the
// next function.
bool padding_takes_the_patch(const std::uint8_t* code, std::size_t available, std::uint64_t source,
                             std::size_t end, const function_extent& extent, std::size_t patch_length) noexcept {
    if (extent.end != 0 && extent.end != end) return false; // the instructions ran past its end
    if (extent.next != 0 && extent.next < patch_length) return false;
    // Up to the next function, or where it is unknown, the next 16-byte boundary a compiler
    // aligns functions to.
    const std::size_t boundary =
        extent.next != 0 ? extent.next : end + static_cast<std::size_t>((16 - (source + end) % 16) % 16);
    if (boundary >= patch_length && padding_between(code, available, end, boundary)) return true;
    if (extent.next != 0 || available < patch_length) return false;
    for (std::size_t at = end; at < patch_length; ++at)
        if (code[at] != 0xCC) return false;
    return true;
}

} // namespace

bool plan_prologue(const std::uint8_t* code, std::size_t available, std::uint64_t source,
                   prologue_plan& plan, const char*& reason, const function_extent& extent,
                   std::size_t patch_length) noexcept {
    plan = {};
    reason = "";
    if (patch_length != patch_size && patch_length != absolute_patch_size) patch_length = patch_size;
    plan.patch_length = patch_length;
    plan.saved_length = patch_length;
    if (code == nullptr || available < patch_length) {
        reason = "the code at the target is not readable";
        return false;
    }
    std::size_t offset = 0;
    bool unreached = false; // code after a ret or jmp that the function's own branches do not reach
    bool int3_only = false; // after the jmp, only breakpoints may be covered
    // Never past the function's end that the unwind table gives: padding or the next function.
    while (offset < patch_length && (extent.end == 0 || offset < extent.end)) {
        x64_instruction decoded;
        if (std::uint64_t to = 0; offset == 0 && read_absolute_jump(code, available, to)) {
            // Another hook's absolute patch: a jump to its destination. A removal puts all of
            // it back, the address included.
            decoded = {};
            decoded.length = absolute_patch_size;
            decoded.ends_flow = true;
            plan.instructions[plan.count++] = {decoded, static_cast<std::uint8_t>(offset), true};
            offset += absolute_patch_size;
            plan.saved_length = absolute_patch_size;
            break;
        }
        if (!decode_x64(code + offset, available - offset, decoded)) {
            reason = "unknown instruction at the target";
            return false;
        }
        if (decoded.is_int3) {
            reason = "a breakpoint lies in the bytes to patch";
            return false;
        }
        if (decoded.is_call && offset + decoded.length < patch_length) {
            reason = "a displaced call would return into the patched bytes";
            return false;
        }
        // The call becomes a jump after a push of its return address, which moves rsp first.
        if (decoded.is_call && decoded.stack_operand) {
            reason = "a displaced call takes its destination from the stack";
            return false;
        }
        plan.instructions[plan.count++] = {decoded, static_cast<std::uint8_t>(offset)};
        offset += decoded.length;
        if (!decoded.ends_flow || offset >= patch_length) continue;
        // After a ret or jmp: the code a displaced branch leads to (the bytes up to there are
        // never run from here), else the function's own code when it goes on.
        const std::size_t resumed = nearest_branch_into(plan, offset);
        // A jmp rel32 at the target may be another hook's 5-byte patch, whose stub's copy comes
        // back to any byte after it: under the longer patch that code is reached, unless the
        // unwind table ends the function with the jmp (a thunk) or only breakpoints follow.
        const bool stub_may_come_back = plan.count == 1 && code[0] == 0xE9 && patch_length > patch_size;
        if (resumed != patch_length) {
            plan.skips |= resumed > offset;
            offset = resumed;
        } else if (stub_may_come_back && extent.end > offset) {
            reason = code_may_be_reached_text;
            return false;
        } else if (stub_may_come_back && extent.end == 0) {
            int3_only = true;
            break;
        } else if (extent.end > offset && extent.whole) {
            unreached = true;
        } else if (extent.end > offset) {
            reason = code_may_be_reached_text;
            return false;
        } else {
            break;
        }
    }
    // A call as the last displaced instruction returns straight into the game after the
    // covered bytes, so the copy needs no jump back.
    const x64_instruction& last = plan.instructions[plan.count - 1].decoded;
    plan.falls_through = !last.ends_flow && !last.is_call;
    if (offset < patch_length) {
        // Padding follows what ends the flow: the last instruction, or a ret or jmp before the
        // function's unreached code.
        bool padding = last.ends_flow || unreached;
        if (int3_only)
            for (std::size_t at = offset; at < patch_length; ++at) padding &= code[at] == 0xCC;
        else
            padding = padding && padding_takes_the_patch(code, available, source, offset, extent, patch_length);
        if (!padding) {
            reason = "the function ends before the patch would";
            return false;
        }
        plan.falls_through = false; // never into the padding
        offset = patch_length;
    }
    plan.covered = offset;
    if (extent.next != 0 && plan.covered > extent.next) { // the tables and the bytes disagree
        reason = "the function ends before the patch would";
        return false;
    }
    for (std::size_t i = 0; i < plan.count; ++i) {
        displaced_instruction& d = plan.instructions[i];
        if (d.absolute_jump) { // its destination is an address, taken as it is
            const std::uint64_t destination = branch_destination(d, code, source);
            if (destination >= source && destination < source + plan.covered) {
                reason = "a displaced branch leads back into the patched bytes";
                return false;
            }
            continue;
        }
        if (d.decoded.branch == branch_kind::none) continue;
        const std::int64_t to = destination_offset(d);
        if (to <= 0 || to >= static_cast<std::int64_t>(plan.covered)) continue;
        for (std::size_t j = 0; j < plan.count; ++j)
            if (plan.instructions[j].offset == to) d.lands_on = static_cast<std::uint8_t>(j);
        if (d.lands_on == lands_outside) {
            reason = "a displaced branch leads back into the patched bytes";
            return false;
        }
    }
    const branch_scan scan = scan_for_branch_into_patch(code, available, 0, plan.covered);
    if (scan.into_patch) {
        reason = "a branch in the function leads into the patched bytes";
        return false;
    }
    // Bytes after a ret or jmp that the displaced instructions do not run are reached from
    // elsewhere, if at all: not through a jump table of the function, and where they are the
    // function's own code, not from anywhere in it.
    if ((plan.skips && scan.indirect_jump) || (unreached && !scan.complete)) {
        reason = code_may_be_reached_text;
        return false;
    }
    return true;
}

namespace {

address_window operand_window(const prologue_plan& plan, const std::uint8_t* code, std::uint64_t source,
                              bool near_source) noexcept {
    constexpr std::uint64_t reach = (std::uint64_t{1} << 31) - placement_margin;
    address_window window{0, std::numeric_limits<std::uint64_t>::max()};
    const auto narrow = [&](std::uint64_t around) {
        window.low = std::max(window.low, around > reach ? around - reach : 0);
        const std::uint64_t high = around > std::numeric_limits<std::uint64_t>::max() - reach
                                       ? std::numeric_limits<std::uint64_t>::max()
                                       : around + reach;
        window.high = std::min(window.high, high);
    };
    if (near_source) narrow(source);
    for (std::size_t i = 0; i < plan.count; ++i) {
        if (plan.instructions[i].decoded.rip_disp_offset != 0)
            narrow(rip_operand_address(plan.instructions[i], code, source));
    }
    return window;
}

} // namespace

address_window placement_window(const prologue_plan& plan, const std::uint8_t* code,
                                std::uint64_t source) noexcept {
    return operand_window(plan, code, source, true);
}

address_window far_placement_window(const prologue_plan& plan, const std::uint8_t* code,
                                    std::uint64_t source) noexcept {
    return operand_window(plan, code, source, false);
}

namespace {

// One pass of the copy: where each instruction's branch goes comes from inner (the copy's
// instruction starts of an earlier pass: a branch inside the copy always takes its rel32 form,
// and one out of it the same rel32 or absolute form in both passes, its destination and its
// place in the copy being the same, so both passes lay the copy out alike), starts receives them.
bool emit_copy(const prologue_plan& plan, const std::uint8_t* code, std::uint64_t source,
               std::uint64_t destination, std::uint8_t* out, std::size_t capacity, std::size_t& written,
               const std::size_t* inner, std::size_t* starts, const char*& reason) noexcept {
    reason = "the relocated instructions do not fit in the stub";
    std::size_t position = 0;
    for (std::size_t i = 0; i < plan.count; ++i) {
        const displaced_instruction& d = plan.instructions[i];
        std::uint64_t at = destination + position;
        starts[i] = position;
        if (d.decoded.branch != branch_kind::none || d.absolute_jump) {
            const std::uint64_t to = d.lands_on == lands_outside ? branch_destination(d, code, source)
                                                                 : destination + inner[d.lands_on];
            const std::size_t n = emit_branch(d, code, source, to, at, out + position, capacity - position);
            if (n == 0) return false;
            position += n;
            continue;
        }
        std::size_t pushed = 0;
        if (d.decoded.is_call) { // call through a register or memory: push, then the same jmp
            pushed = emit_push_return(d, source, out + position, capacity - position);
            if (pushed == 0) return false;
            position += pushed;
            at += pushed;
        }
        if (capacity - position < d.decoded.length) return false;
        std::memcpy(out + position, code + d.offset, d.decoded.length);
        if (d.decoded.is_call) out[position + d.decoded.modrm_offset] ^= 0x30; // /2 call -> /4 jmp
        if (d.decoded.rip_disp_offset != 0) {
            const std::uint64_t operand = rip_operand_address(d, code, source);
            if (!fits_rel32(at + d.decoded.length, operand)) {
                reason = "a RIP-relative operand would be out of reach of the stub";
                return false;
            }
            put_rel32(out + position + d.decoded.rip_disp_offset, at + d.decoded.length, operand);
        }
        position += d.decoded.length;
    }
    if (plan.falls_through) {
        const std::size_t n =
            emit_jump(out + position, capacity - position, destination + position, source + plan.covered);
        if (n == 0) return false;
        position += n;
    }
    written = position;
    reason = "";
    return true;
}

} // namespace

bool relocate_prologue(const prologue_plan& plan, const std::uint8_t* code, std::uint64_t source,
                       std::uint64_t destination, std::uint8_t* out, std::size_t capacity,
                       std::size_t& written, std::uint8_t* relocated_offsets,
                       const char*& reason) noexcept {
    written = 0;
    std::size_t first[max_displaced] = {}, starts[max_displaced] = {};
    // A branch into the copy needs the copy's layout first: a pass into out to learn it.
    bool inner = false;
    for (std::size_t i = 0; i < plan.count; ++i) inner |= plan.instructions[i].lands_on != lands_outside;
    if (inner && !emit_copy(plan, code, source, destination, out, capacity, written, first, first, reason))
        return false;
    if (!emit_copy(plan, code, source, destination, out, capacity, written, first, starts, reason)) return false;
    if (relocated_offsets != nullptr)
        for (std::size_t i = 0; i < plan.count; ++i) relocated_offsets[i] = static_cast<std::uint8_t>(starts[i]);
    return true;
}

} // namespace tw::hooks
