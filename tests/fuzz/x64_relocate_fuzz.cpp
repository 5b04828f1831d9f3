// The x64 length decoder and the prologue relocation over any code bytes, source and
// destination addresses and output capacity: the code and the output are exact-size heap
// buffers, so a read or write outside them is caught; a decoded length stays inside what was
// given, and a relocated copy reports no more than it could write.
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
    std::size_t count = in.left();
    const std::uint8_t* code_bytes = in.bytes(count);
    const std::vector<std::uint8_t> code(code_bytes, code_bytes + count);
    const std::uint8_t* code_ptr = code.empty() ? nullptr : code.data();

    for (std::size_t at = 0; at < code.size(); ++at) {
        tw::hooks::x64_instruction ins;
        if (!tw::hooks::decode_x64(code_ptr + at, code.size() - at, ins)) continue;
        if (ins.length == 0 || ins.length > 15 || ins.length > code.size() - at) broken("decoded length");
        if (ins.rip_disp_offset != 0 && ins.rip_disp_offset + 4u > ins.length) broken("displacement offset");
    }

    // Half the time the 14-byte absolute patch's plan.
    const std::size_t patch_length =
        (destination_offset & 2) != 0 ? tw::hooks::absolute_patch_size : tw::hooks::patch_size;
    tw::hooks::prologue_plan plan;
    const char* reason = nullptr;
    if (!tw::hooks::plan_prologue(code_ptr, code.size(), source, plan, reason, patch_length)) {
        if (reason == nullptr) broken("a refusal without a reason");
        return 0;
    }
    if (plan.covered < patch_length || plan.covered > code.size()) broken("covered bytes");
    if (plan.count > tw::hooks::max_displaced) broken("displaced instructions");
    if (plan.saved_length < patch_length || plan.saved_length > tw::hooks::stub_saved_capacity ||
        plan.saved_length > plan.covered)
        broken("saved bytes");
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
