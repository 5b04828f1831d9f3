#include "runtime/hooks/x64/branch_scan.hpp"

#include <algorithm>
#include <bit>

#include "runtime/hooks/x64/x64_decoder.hpp"

namespace tw::hooks {
namespace {

// One bit per byte offset of the scanned window.
class offset_set {
public:
    bool contains(std::size_t offset) const noexcept {
        return (words_[offset / 64] >> (offset % 64) & 1) != 0;
    }
    void insert(std::size_t offset) noexcept { words_[offset / 64] |= std::uint64_t{1} << (offset % 64); }
    void erase(std::size_t offset) noexcept { words_[offset / 64] &= ~(std::uint64_t{1} << (offset % 64)); }
    // The lowest offset in the set, or limit when it is empty.
    std::size_t first(std::size_t limit) const noexcept {
        for (std::size_t w = 0; w < word_count; ++w)
            if (words_[w] != 0) return w * 64 + static_cast<std::size_t>(std::countr_zero(words_[w]));
        return limit;
    }

private:
    static constexpr std::size_t word_count = (branch_scan_lead + branch_scan_limit) / 64;
    std::uint64_t words_[word_count] = {};
};

} // namespace

branch_scan scan_for_branch_into_patch(const std::uint8_t* code, std::size_t available, std::size_t patch_offset,
                                       std::size_t covered) noexcept {
    branch_scan result;
    if (code == nullptr || patch_offset > branch_scan_lead) return result;
    const std::size_t size = std::min(available, patch_offset + branch_scan_limit);
    const auto patch_begin = static_cast<std::int64_t>(patch_offset);
    const auto patch_end = static_cast<std::int64_t>(patch_offset + covered);
    offset_set seen, pending;
    if (size > 0) pending.insert(0);
    for (std::size_t start = pending.first(size); start < size; start = pending.first(size)) {
        pending.erase(start);
        std::size_t offset = start;
        for (; offset < size && !seen.contains(offset);) {
            seen.insert(offset);
            x64_instruction ins;
            if (!decode_x64(code + offset, size - offset, ins)) {
                result.complete = false;
                break;
            }
            if (ins.is_int3) break;
            // jmp through a register or memory (FF /4, FF /5): a ret has no ModRM byte.
            if (ins.ends_flow && ins.branch == branch_kind::none && ins.modrm_offset != 0) {
                result.indirect_jump = true;
                result.complete = false;
            }
            ++result.decoded;
            if (ins.branch != branch_kind::none) {
                const auto destination = static_cast<std::int64_t>(offset + ins.length) + ins.displacement;
                // The displaced instructions' own branches go to the copy: plan_prologue checks them.
                const auto from = static_cast<std::int64_t>(offset);
                const bool displaced = from >= patch_begin && from < patch_end;
                if (!displaced && destination > patch_begin && destination < patch_end) {
                    result.into_patch = true;
                    result.branch_at = offset;
                    return result;
                }
                // A call leads into another function: checked, not followed.
                const auto at = static_cast<std::size_t>(destination);
                if (ins.branch != branch_kind::call_rel32) {
                    if (destination < 0 || at >= size) result.complete = false;
                    else if (!seen.contains(at)) pending.insert(at);
                }
            }
            if (ins.ends_flow) break;
            offset += ins.length;
        }
        if (offset >= size) result.complete = false;
    }
    return result;
}

} // namespace tw::hooks
