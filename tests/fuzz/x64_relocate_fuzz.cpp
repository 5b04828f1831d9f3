// The x64 length decoder, the padding check and the prologue relocation over any code bytes,
// source and destination addresses, function extent, patch length (5 or 14 bytes) and output
// capacity: the code and the output are exact-size heap buffers, so a read or write outside them is caught; a decoded
// length stays inside what was given, a plan's instructions lie in order inside the covered
// bytes and its branches into them land on one of them, no instruction is taken past the
// function's end nor the patch past a next function's start, and a relocated copy reports no
// more than it could write.
#include "runtime/hooks/x64/code_padding.hpp"
#include "runtime/hooks/x64/prologue_relocation.hpp"
#include "runtime/hooks/x64/x64_decoder.hpp"
#include "tests/fuzz/fuzz_input.hpp"

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

[[noreturn]] void broken(const char* what) {
    std::fprintf(stderr, "x64 invariant broken: %s\n", what);
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    tw::fuzz::fuzz_input in(data, size);
    const auto source = in.take<std::uint64_t>();
    const auto destination_offset = in.take<std::int64_t>();
    const std::size_t capacity = in.byte();
    // What the unwind tables would say, from the destination's top bytes (0: unknown).
    tw::hooks::function_extent extent;
    extent.end = static_cast<std::size_t>(destination_offset >> 48 & 31);
    extent.next = extent.end == 0 ? 0 : extent.end + static_cast<std::size_t>(destination_offset >> 56 & 31);
    extent.whole = (destination_offset >> 47 & 1) != 0;
    std::size_t count = in.left();
    const std::uint8_t* code_bytes = in.bytes(count);
    const std::vector<std::uint8_t> code(code_bytes, code_bytes + count);
    const std::uint8_t* code_ptr = code.empty() ? nullptr : code.data();

    for (std::size_t at = 0; at < code.size(); ++at) {
        tw::hooks::x64_instruction ins;
        if (!tw::hooks::decode_x64(code_ptr + at, code.size() - at, ins)) continue;
        if (ins.length == 0 || ins.length > 15 || ins.length > code.size() - at) broken("decoded length");
        if (ins.rip_disp_offset != 0 && ins.rip_disp_offset + 4u > ins.length) broken("displacement offset");
        const std::size_t padding = tw::hooks::padding_instruction(code_ptr + at, code.size() - at);
        if (padding > code.size() - at || padding > 15) broken("padding length");
    }

    // Half the time the 14-byte absolute patch's plan.
    const std::size_t patch_length =
        (destination_offset & 2) != 0 ? tw::hooks::absolute_patch_size : tw::hooks::patch_size;
    tw::hooks::prologue_plan plan;
    const char* reason = nullptr;
    if (!tw::hooks::plan_prologue(code_ptr, code.size(), source, plan, reason, extent, patch_length)) {
        if (reason == nullptr) broken("a refusal without a reason");
        return 0;
    }
    if (plan.patch_length != patch_length) broken("patch length");
    if (plan.covered < patch_length || plan.covered > code.size()) broken("covered bytes");
    if (extent.next != 0 && extent.next < plan.covered) broken("the patch reaches the next function");
    if (plan.count == 0 || plan.count > tw::hooks::max_displaced) broken("instruction count");
    if (plan.saved_length < patch_length || plan.saved_length > tw::hooks::stub_saved_capacity ||
        plan.saved_length > plan.covered)
        broken("saved bytes");
    for (std::size_t i = 0; i < plan.count; ++i) {
        const tw::hooks::displaced_instruction& d = plan.instructions[i];
        if (d.offset >= patch_length || (i != 0 && d.offset <= plan.instructions[i - 1].offset))
            broken("instruction order");
        if (d.offset + d.decoded.length > plan.covered) broken("an instruction past the covered bytes");
        if (extent.end != 0 && d.offset >= extent.end) broken("an instruction past the function's end");
        if (d.absolute_jump &&
            (d.offset != 0 || d.decoded.length != tw::hooks::absolute_patch_size || d.lands_on != tw::hooks::lands_outside))
            broken("an absolute jump not taken whole at the target");
        if (d.lands_on == tw::hooks::lands_outside) continue;
        if (d.lands_on >= plan.count ||
            plan.instructions[d.lands_on].offset !=
                static_cast<std::int64_t>(d.offset) + d.decoded.length + d.decoded.displacement)
            broken("a branch into the copy that lands on no instruction");
    }
    (void)tw::hooks::placement_window(plan, code_ptr, source);
    (void)tw::hooks::far_placement_window(plan, code_ptr, source);
    // Half the time a destination inside the window where one exists, else anywhere.
    const std::uint64_t destination = (destination_offset & 1) != 0
                                          ? source + static_cast<std::uint64_t>(destination_offset % (1ll << 30))
                                          : static_cast<std::uint64_t>(destination_offset);
    std::vector<std::uint8_t> out(capacity);
    std::uint8_t offsets[tw::hooks::max_displaced] = {};
    std::size_t written = 0;
    reason = nullptr;
    if (tw::hooks::relocate_prologue(plan, code_ptr, source, destination, out.empty() ? nullptr : out.data(), out.size(),
                                     written, offsets, reason)) {
        if (written > out.size()) broken("more written than the capacity");
        for (std::size_t i = 0; i < plan.count; ++i)
            if (offsets[i] >= written && written != 0) broken("an instruction offset past the copy");
    } else if (reason == nullptr) {
        broken("a refusal without a reason");
    }
    std::vector<std::uint8_t> jump(in.byte() % 16);
    const std::size_t n = tw::hooks::emit_jump(jump.empty() ? nullptr : jump.data(), jump.size(), source, destination);
    if (n > jump.size()) broken("a jump longer than its buffer");
    return 0;
}
