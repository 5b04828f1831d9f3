// Whether a new patch would overlap the patch of a hook at another address: game bytes with
// other modules' jumps written in at chosen places, their stubs modelled as headers at made-up
// addresses.
#include "runtime/hooks/patching/patch_overlap.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

namespace {

using namespace tw::hooks;

constexpr std::uint64_t window = 0x140001000; // the first byte read
constexpr std::uint64_t begin = window + overlap_margin;
constexpr std::uint64_t stub = 0x140200000;

using memory = std::map<std::uint64_t, stub_header>;

bool read_from(std::uint64_t address, stub_header& out, void* context) noexcept {
    const auto& headers = *static_cast<const memory*>(context);
    const auto found = headers.find(address);
    if (found == headers.end()) return false;
    out = found->second;
    return true;
}

enum class form { jmp, call, absolute };

struct placed_patch {
    std::int64_t at;              // relative to begin
    form kind = form::jmp;
    bool has_header = true;       // the destination holds a stub header at all
    std::uint64_t magic = stub_magic;
    bool own_self = true;         // the header names its own address
    std::int64_t header_at = 0;   // the header's target, relative to the patch's own address
    std::uint32_t saved_length = patch_size;
};

struct overlap_case {
    const char* name;
    std::vector<placed_patch> patches;
    std::size_t length;           // [begin, begin + length): the bytes the new patch writes or moves
    std::int64_t expected;        // the overlapping patch's address relative to begin; 1000: none
    std::size_t skip_front = 0;   // bytes before begin that could not be read
};

constexpr std::int64_t none = 1000;

const overlap_case cases[] = {
    {"NoOtherPatch", {}, patch_size, none},
    {"HookAtTheSameLocationChains", {{0}}, patch_size, none},
    {"JumpOneByteAfterTheTarget", {{1}}, patch_size, 1},
    {"JumpOneByteBeforeTheTarget", {{-1}}, patch_size, -1},
    {"JumpFourBytesBeforeReachesTheFirstByte", {{-4}}, patch_size, -4},
    {"JumpEndingAtTheTargetLeavesItAlone", {{-5}}, patch_size, none},
    {"JumpAtTheLastByteWritten", {{4}}, patch_size, 4},
    {"JumpRightAfterThePatch", {{5}}, patch_size, none},
    {"JumpInTheMovedInstructions", {{6}}, 7, 6},
    {"CallHookOfAnotherModule", {{2, form::call}}, patch_size, 2},
    {"AbsoluteJumpReachingIn", {{-10, form::absolute}}, patch_size, -10},
    {"AbsoluteJumpFromTheFarthestPlace", {{-13, form::absolute}}, patch_size, -13},
    {"LongerSavedBytesCount", {{-8, form::jmp, true, stub_magic, true, 0, 14}}, patch_size, -8},
    {"SavedLengthBeyondTheHeaderIsIgnored", {{-8, form::jmp, true, stub_magic, true, 0, 400}}, patch_size, none},
    {"JumpToCodeThatIsNoStub", {{1, form::jmp, false}}, patch_size, none},
    {"JumpToAnotherMagic", {{1, form::jmp, true, 0x1122334455667788}}, patch_size, none},
    {"StrayMagicNotAtItsOwnAddress", {{1, form::jmp, true, stub_magic, false}}, patch_size, none},
    {"StubOfAnotherLocation", {{1, form::jmp, true, stub_magic, true, 3}}, patch_size, none},
    {"GameJumpBesideAPatchAtTheTarget", {{0}, {-3, form::jmp, false}}, patch_size, none},
    {"FirstOfTwoFound", {{-2}, {3}}, patch_size, -2},
    {"UnreadableBytesBeforeHideNothingAfter", {{2}}, patch_size, 2, overlap_margin},
};

class PatchOverlap : public ::testing::TestWithParam<overlap_case> {};

TEST_P(PatchOverlap, FindsTheOtherPatchOrNone) {
    const overlap_case& c = GetParam();
    std::vector<std::uint8_t> code(overlap_margin + 32 + overlap_margin, 0x90);
    memory headers;
    std::uint64_t next_stub = stub;
    for (const placed_patch& p : c.patches) {
        const std::uint64_t at = begin + static_cast<std::uint64_t>(p.at);
        std::uint8_t* bytes = code.data() + (at - window);
        if (p.kind == form::absolute) {
            const std::uint8_t jump[] = {0xFF, 0x25, 0, 0, 0, 0};
            std::memcpy(bytes, jump, sizeof jump);
            std::memcpy(bytes + sizeof jump, &next_stub, 8);
        } else {
            std::uint8_t jump[patch_size];
            make_jump(at, next_stub, jump, p.kind == form::call ? call_rel32 : jmp_rel32);
            std::memcpy(bytes, jump, patch_size);
        }
        if (p.has_header) {
            stub_header header{p.magic, p.own_self ? next_stub : next_stub + 64,
                               at + static_cast<std::uint64_t>(p.header_at), 0, p.saved_length, {}};
            headers[next_stub] = header;
        }
        next_stub += 0x1000;
    }
    const std::uint64_t found = overlapping_patch(begin, begin + c.length, window + c.skip_front,
                                                  code.data() + c.skip_front, code.size() - c.skip_front,
                                                  read_from, &headers);
    if (c.expected == none)
        EXPECT_EQ(found, 0u);
    else
        EXPECT_EQ(found, begin + static_cast<std::uint64_t>(c.expected));
}

INSTANTIATE_TEST_SUITE_P(Cases, PatchOverlap, ::testing::ValuesIn(cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PatchOverlapArguments, NothingToReadOrAnEmptyRangeIsNoOverlap) {
    std::vector<std::uint8_t> code(64, 0x90);
    memory headers;
    std::uint8_t jump[patch_size];
    make_jump(begin + 1, stub, jump);
    std::memcpy(code.data() + overlap_margin + 1, jump, patch_size);
    headers[stub] = stub_header{stub_magic, stub, begin + 1, 0, patch_size, {}};
    EXPECT_EQ(overlapping_patch(begin, begin + patch_size, window, code.data(), code.size(), read_from, &headers),
              begin + 1);
    EXPECT_EQ(overlapping_patch(begin, begin + patch_size, window, nullptr, code.size(), read_from, &headers), 0u);
    EXPECT_EQ(overlapping_patch(begin, begin + patch_size, window, code.data(), code.size(), nullptr, &headers), 0u);
    EXPECT_EQ(overlapping_patch(begin, begin, window, code.data(), code.size(), read_from, &headers), 0u);
    // Bytes cut before the jump is whole: it is not decoded from what lies beyond them.
    EXPECT_EQ(overlapping_patch(begin, begin + patch_size, window, code.data(), overlap_margin + 3, read_from,
                                &headers), 0u);
    // A window that starts past the range reads nothing of it.
    EXPECT_EQ(overlapping_patch(begin, begin + patch_size, begin + 40, code.data(), code.size(), read_from,
                                &headers), 0u);
}

} // namespace
