// What a removal writes at a target that several modules (each with its own copy of the
// runtime) have hooked: their stubs are modelled as headers at made-up addresses.
#include "runtime/hooks/patching/hook_chain.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace tw::hooks;

// Nothing is mapped at these addresses: they feed the rel32 arithmetic and serve as map keys, so
// what matters is that they differ and lie within a rel32's reach of the target. A jump from
// target to own_stub, for example, holds 0x140200000 - 0x140001005 = 0x1FEFFB.
constexpr std::uint64_t target = 0x140001000;
constexpr std::uint64_t own_stub = 0x140200000;
constexpr std::uint64_t stub_a = 0x140300000;
constexpr std::uint64_t stub_b = 0x140400000;
// The first byte is neither a jump nor a call opcode, so jump_destination gives 0 for these bytes
// and a walk along the chain ends here.
constexpr std::uint8_t original[patch_size] = {0x55, 0x48, 0x89, 0xE5, 0x48};

using bytes = std::vector<std::uint8_t>;

// Encoded relative to target even when the bytes end up in a stub's saved field: a stub saves what
// stood at the target, so the displacement counts from there and not from the stub.
bytes jump_to(std::uint64_t destination) {
    std::uint8_t out[patch_size];
    make_jump(target, destination, out);
    return {out, out + patch_size};
}
const bytes original_bytes(original, original + patch_size);

// The defaults describe a valid header for the target. A row spoils one trailing field at a time
// (magic, self or for_target), so that a refusal can be put down to that field alone.
struct fake_stub {
    std::uint64_t address;
    bool retired;
    bytes saved;
    std::uint64_t magic = stub_magic;
    std::uint64_t self = 0;  // 0: the stub's own address
    std::uint64_t for_target = target;
};

using memory = std::map<std::uint64_t, stub_header>;

// Stands in for reading another module's memory: context is the header map, and an address missing
// from it plays the unreadable block.
bool read_from(std::uint64_t address, stub_header& out, void* context) noexcept {
    const auto& headers = *static_cast<const memory*>(context);
    const auto found = headers.find(address);
    if (found == headers.end()) return false;
    out = found->second;
    return true;
}

struct chain_case {
    const char* name;
    bytes current;               // the target's bytes now
    bytes saved;                 // what this hook's patch replaced
    std::vector<fake_stub> stubs; // other modules' stubs
    removal_kind kind;
    bytes written;               // restore only
    // How many retired stubs the walk stepped over before it settled on the bytes to write.
    std::size_t skipped;
    std::uint8_t opcode = jmp_rel32; // the hook's own patch: a jump, or a call hook's call
};

// Two questions decide a row. If the target no longer holds this hook's own jump, nothing may be
// written (pass_through). If it does, the walk starts at the saved bytes and goes past retired
// stubs: in RetiredThenLive, A is retired and had saved a jump to B, B is live, so the jump to B
// is written with one skipped. A header that fails its check ends the walk, and the jump to it is
// written as saved. In the loop, 64 steps between A and B are an even number, so the result is the
// jump to A again.
std::vector<chain_case> cases() {
    return {
        {"OwnJumpOverTheGameCode", jump_to(own_stub), original_bytes, {}, removal_kind::restore, original_bytes, 0},
        {"ForeignJumpOnTop", jump_to(stub_a), original_bytes, {{stub_a, false, jump_to(own_stub)}},
         removal_kind::pass_through, {}, 0},
        {"ForeignRetiredJumpOnTopStillLeavesTheTarget", jump_to(stub_a), original_bytes,
         {{stub_a, true, jump_to(own_stub)}}, removal_kind::pass_through, {}, 0},
        {"GameCodeChangedByOthers", original_bytes, jump_to(stub_a), {{stub_a, false, original_bytes}},
         removal_kind::pass_through, {}, 0},
        {"OwnJumpOverALiveHook", jump_to(own_stub), jump_to(stub_a), {{stub_a, false, original_bytes}},
         removal_kind::restore, jump_to(stub_a), 0},
        {"OwnJumpOverARetiredHook", jump_to(own_stub), jump_to(stub_a), {{stub_a, true, original_bytes}},
         removal_kind::restore, original_bytes, 1},
        {"RetiredChainOfTwo", jump_to(own_stub), jump_to(stub_a),
         {{stub_a, true, jump_to(stub_b)}, {stub_b, true, original_bytes}}, removal_kind::restore, original_bytes, 2},
        {"RetiredThenLive", jump_to(own_stub), jump_to(stub_a),
         {{stub_a, true, jump_to(stub_b)}, {stub_b, false, original_bytes}}, removal_kind::restore, jump_to(stub_b), 1},
        {"RetiredStubOfAnotherTarget", jump_to(own_stub), jump_to(stub_a),
         {{stub_a, true, original_bytes, stub_magic, 0, target + 0x40}}, removal_kind::restore, jump_to(stub_a), 0},
        {"WrongMagic", jump_to(own_stub), jump_to(stub_a), {{stub_a, true, original_bytes, stub_magic ^ 1}},
         removal_kind::restore, jump_to(stub_a), 0},
        {"HeaderNamingAnotherBlock", jump_to(own_stub), jump_to(stub_a),
         {{stub_a, true, original_bytes, stub_magic, stub_b}}, removal_kind::restore, jump_to(stub_a), 0},
        {"UnreadableStub", jump_to(own_stub), jump_to(stub_a), {}, removal_kind::restore, jump_to(stub_a), 0},
        // Cannot arise from removals; the walk is bounded all the same.
        {"RetiredStubsInALoop", jump_to(own_stub), jump_to(stub_a),
         {{stub_a, true, jump_to(stub_b)}, {stub_b, true, jump_to(stub_a)}}, removal_kind::restore, jump_to(stub_a), 64},
    };
}

class HookChain : public ::testing::TestWithParam<chain_case> {};

memory headers_of(const std::vector<fake_stub>& stubs) {
    memory headers;
    for (const fake_stub& stub : stubs) {
        stub_header header{};
        header.magic = stub.magic;
        header.self = stub.self != 0 ? stub.self : stub.address;
        header.target = stub.for_target;
        header.retired = stub.retired ? 1 : 0;
        header.saved_length = static_cast<std::uint32_t>(stub.saved.size());
        std::memcpy(header.saved, stub.saved.data(), std::min(stub.saved.size(), sizeof header.saved));
        headers[stub.address] = header;
    }
    return headers;
}

TEST_P(HookChain, RemovalWritesOnlyWhatLeavesEveryOtherHookWorking) {
    const chain_case& c = GetParam();
    memory headers = headers_of(c.stubs);
    const removal_plan plan =
        plan_removal(target, c.current.data(), own_stub, c.saved.data(), read_from, &headers, c.opcode);
    EXPECT_EQ(plan.kind, c.kind);
    // With pass_through there are no bytes to write, so plan.bytes is compared for restore alone.
    if (c.kind == removal_kind::restore) {
        EXPECT_EQ(bytes(plan.bytes, plan.bytes + patch_size), c.written);
    }
    EXPECT_EQ(plan.skipped, c.skipped);
}

INSTANTIATE_TEST_SUITE_P(Cases, HookChain, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Whether a stub block may still be entered from the target: only then may it not be handed out
// again or released.
struct reach_case {
    const char* name;
    bytes current;
    std::vector<fake_stub> stubs;
    bool reaches;
};

// Unlike the removal walk, this one also goes through retired stubs, since a thread that enters at
// the target still runs through them. In ThroughTwoHooks the target jumps to A, A saved a jump to
// B and B saved a jump to own_stub, so the block is reached. A missing or wrong header ends the
// walk with false, while a walk that hits its bound answers true, because keeping a block is the
// harmless mistake.
std::vector<reach_case> reach_cases() {
    return {
        {"GameCodeRestored", original_bytes, {}, false},
        {"OwnJumpAtTheTarget", jump_to(own_stub), {}, true},
        {"ThroughAHookOnTop", jump_to(stub_a), {{stub_a, false, jump_to(own_stub)}}, true},
        {"ThroughARetiredHookOnTop", jump_to(stub_a), {{stub_a, true, jump_to(own_stub)}}, true},
        {"ThroughTwoHooks", jump_to(stub_a), {{stub_a, false, jump_to(stub_b)}, {stub_b, true, jump_to(own_stub)}}, true},
        {"TakenOutOfTheChain", jump_to(stub_a), {{stub_a, false, original_bytes}}, false},
        {"AnotherHookOnly", jump_to(stub_a), {{stub_a, false, jump_to(stub_b)}, {stub_b, false, original_bytes}}, false},
        {"NotAStubOnTheWay", jump_to(stub_a), {{stub_a, false, jump_to(own_stub), stub_magic ^ 1}}, false},
        {"StubOfAnotherTargetOnTheWay", jump_to(stub_a), {{stub_a, false, jump_to(own_stub), stub_magic, 0, target + 0x40}}, false},
        {"HeaderNamingAnotherBlock", jump_to(stub_a), {{stub_a, false, jump_to(own_stub), stub_magic, stub_b}}, false},
        {"UnreadableOnTheWay", jump_to(stub_a), {}, false},
        // A loop cannot arise from placements; the walk is bounded and keeps the block.
        {"LoopOfStubs", jump_to(stub_a), {{stub_a, true, jump_to(stub_b)}, {stub_b, true, jump_to(stub_a)}}, true},
    };
}

class ChainReach : public ::testing::TestWithParam<reach_case> {};

TEST_P(ChainReach, FollowsEveryStubForTheTarget) {
    const reach_case& c = GetParam();
    memory headers = headers_of(c.stubs);
    EXPECT_EQ(chain_reaches(target, c.current.data(), own_stub, read_from, &headers), c.reaches);
}

INSTANTIATE_TEST_SUITE_P(Cases, ChainReach, ::testing::ValuesIn(reach_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// The parameterised tests register as Cases/ChainReach, so this plain test forms a suite of its
// own. With no reader the walk cannot go past the first jump. The last call pairs read_from with a
// null context, which read_from would dereference: null target bytes have to be rejected before a
// header is read.
TEST(ChainReach, WithoutHeadersOnlyTheTargetsOwnJumpCounts) {
    const bytes own = jump_to(own_stub), other = jump_to(stub_a);
    EXPECT_TRUE(chain_reaches(target, own.data(), own_stub, nullptr, nullptr));
    EXPECT_FALSE(chain_reaches(target, other.data(), own_stub, nullptr, nullptr));
    EXPECT_FALSE(chain_reaches(target, nullptr, own_stub, read_from, nullptr));
}

// Without the current bytes nobody can tell whose jump is at the target, and without the saved
// bytes there is nothing to put back; both give pass_through.
TEST(HookChain, MissingInputLeavesTheTarget) {
    const bytes own = jump_to(own_stub);
    EXPECT_EQ(plan_removal(target, nullptr, own_stub, original, nullptr, nullptr).kind, removal_kind::pass_through);
    EXPECT_EQ(plan_removal(target, own.data(), own_stub, nullptr, nullptr, nullptr).kind, removal_kind::pass_through);
    // Without a way to read headers the saved bytes are written as they are.
    const bytes saved = jump_to(stub_a);
    const removal_plan plan = plan_removal(target, own.data(), own_stub, saved.data(), nullptr, nullptr);
    EXPECT_EQ(plan.kind, removal_kind::restore);
    EXPECT_EQ(bytes(plan.bytes, plan.bytes + patch_size), saved);
}

TEST(HookChain, JumpsAreEncodedAndDecodedBothWays) {
    // The displacement counts from the end of the five-byte jump, so target + 5 encodes as 0. The
    // next two lie close to the ends of the signed 32-bit range: 0x7FFFFFFA forwards and
    // -0x7FFFFFF5 backwards.
    for (const std::uint64_t destination : {target + 5, target + 0x7FFFFFFF, target - 0x7FFFFFF0, own_stub}) {
        std::uint8_t out[patch_size];
        make_jump(target, destination, out);
        EXPECT_EQ(out[0], 0xE9);
        EXPECT_EQ(jump_destination(target, out), destination);
    }
    // A result of 0 means that there is no jump here, for foreign bytes as well as for a null
    // pointer.
    EXPECT_EQ(jump_destination(target, original), 0u);
    EXPECT_EQ(jump_destination(target, nullptr), 0u);
}

} // namespace

namespace {

constexpr std::uint64_t game_callee = 0x140005000;

// The same displacement as jump_to, with the call opcode in front. A plan for such a site must be
// given call_rel32 too, or the hook would not know its own patch.
bytes call_to(std::uint64_t destination) {
    std::uint8_t out[patch_size];
    make_jump(target, destination, out, call_rel32);
    return {out, out + patch_size};
}

// Call hooks: the patch is the call itself, with its stub as the new destination.
std::vector<chain_case> call_cases() {
    // The rows mirror the jump cases, except that what lies at the bottom is itself a call with a
    // destination. In OwnCallOverARetiredCallHook the walk goes over A to the call to game_callee,
    // finds no stub header there and writes that call, with one skipped.
    return {
        {"OwnCallOverTheGamesCall", call_to(own_stub), call_to(game_callee), {}, removal_kind::restore,
         call_to(game_callee), 0, call_rel32},
        {"AnotherCallHookOnTop", call_to(stub_a), call_to(game_callee), {{stub_a, false, call_to(own_stub)}},
         removal_kind::pass_through, {}, 0, call_rel32},
        {"OwnCallOverALiveCallHook", call_to(own_stub), call_to(stub_a), {{stub_a, false, call_to(game_callee)}},
         removal_kind::restore, call_to(stub_a), 0, call_rel32},
        {"OwnCallOverARetiredCallHook", call_to(own_stub), call_to(stub_a), {{stub_a, true, call_to(game_callee)}},
         removal_kind::restore, call_to(game_callee), 1, call_rel32},
        // A copy that hooks the call instruction itself with a jump (one that knows no call
        // hooks) lies on top: the call site is left alone.
        {"AJumpHookOnTop", jump_to(stub_a), call_to(game_callee), {{stub_a, false, call_to(own_stub)}},
         removal_kind::pass_through, {}, 0, call_rel32},
    };
}

INSTANTIATE_TEST_SUITE_P(CallSites, HookChain, ::testing::ValuesIn(call_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CallHookChain, ACallChainReachesItsStubsAndAGameCallIsNoStub) {
    memory headers = headers_of({{stub_a, false, call_to(own_stub)}});
    const bytes through_a = call_to(stub_a), to_game = call_to(game_callee);
    EXPECT_TRUE(chain_reaches(target, through_a.data(), own_stub, read_from, &headers));
    EXPECT_FALSE(chain_reaches(target, to_game.data(), own_stub, read_from, &headers));
    // A jump hook whose displaced bytes are the game's own call: written back as they were.
    const bytes own = jump_to(own_stub);
    const removal_plan plan = plan_removal(target, own.data(), own_stub, to_game.data(), read_from, &headers);
    EXPECT_EQ(plan.kind, removal_kind::restore);
    EXPECT_EQ(bytes(plan.bytes, plan.bytes + patch_size), to_game);
    EXPECT_EQ(plan.skipped, 0u);
    // The game's call does decode to a destination, so the zero skipped above comes from the
    // missing header at game_callee and not from a failed decode.
    EXPECT_EQ(jump_destination(target, to_game.data()), game_callee);
}

} // namespace

namespace {

// Stubs out of a jmp rel32's reach of the target: their patch is the 14-byte absolute jump, and
// a stub whose patch replaced one saves all 14 bytes.
constexpr std::uint64_t far_own = 0x7F0000200000;
constexpr std::uint64_t far_a = 0x7F0000300000;
constexpr std::uint64_t far_b = 0x7F0000400000;
const bytes game14 = {0x55, 0x48, 0x89, 0xE5, 0x48, 0x83, 0xEC, 0x20, 0x48, 0x89, 0xCB, 0x48, 0x89, 0xD6};

bytes patch_to(std::uint64_t destination) {
    std::uint8_t out[absolute_patch_size];
    const std::size_t length = make_patch(target, destination, out);
    return {out, out + length};
}
// A 5-byte jump over an absolute jump: the target's 14 bytes then.
bytes near_over(std::uint64_t near, const bytes& absolute) {
    bytes out = jump_to(near);
    out.insert(out.end(), absolute.begin() + patch_size, absolute.end());
    return out;
}

TEST(AbsolutePatch, IsMadeOnlyOutOfReachAndReadAsAJump) {
    EXPECT_EQ(patch_to(own_stub), jump_to(own_stub));
    const bytes far = patch_to(far_a);
    ASSERT_EQ(far.size(), absolute_patch_size);
    EXPECT_EQ(bytes(far.begin(), far.begin() + 6), (bytes{0xFF, 0x25, 0, 0, 0, 0}));
    EXPECT_EQ(jump_destination(target, far.data(), far.size()), far_a);
    // Cut short, or read as 5 bytes, it is no jump; a jmp rel32 reads the same with more bytes.
    EXPECT_EQ(jump_destination(target, far.data(), far.size() - 1), 0u);
    EXPECT_EQ(jump_destination(target, far.data()), 0u);
    const bytes near = near_over(own_stub, far);
    EXPECT_EQ(jump_destination(target, near.data(), near.size()), own_stub);
    // jmp qword [rip+8]: another instruction, not the patch.
    bytes other = far;
    other[2] = 8;
    EXPECT_EQ(jump_destination(target, other.data(), other.size()), 0u);
}

bytes first_five(const bytes& all) { return bytes(all.begin(), all.begin() + patch_size); }

struct absolute_case {
    const char* name;
    bytes current;
    bytes saved;
    std::vector<fake_stub> stubs;
    removal_kind kind;
    bytes written;
    std::size_t skipped;
    std::uint64_t own = far_own;
};

std::vector<absolute_case> absolute_cases() {
    return {
        {"OwnAbsoluteOverTheGameCode", patch_to(far_own), game14, {}, removal_kind::restore, game14, 0},
        {"AnotherAbsoluteOnTop", patch_to(far_a), game14, {{far_a, false, patch_to(far_own)}}, removal_kind::pass_through,
         {}, 0},
        {"AnotherNearJumpOnTop", near_over(stub_a, patch_to(far_own)), game14, {{stub_a, false, patch_to(far_own)}},
         removal_kind::pass_through, {}, 0},
        {"OwnAbsoluteOverALiveAbsolute", patch_to(far_own), patch_to(far_a), {{far_a, false, game14}},
         removal_kind::restore, patch_to(far_a), 0},
        {"OwnAbsoluteOverARetiredAbsolute", patch_to(far_own), patch_to(far_a), {{far_a, true, game14}},
         removal_kind::restore, game14, 1},
        {"OwnNearJumpOverALiveAbsolute", near_over(own_stub, patch_to(far_a)), patch_to(far_a), {{far_a, false, game14}},
         removal_kind::restore, patch_to(far_a), 0, own_stub},
        {"OwnNearJumpOverARetiredAbsolute", near_over(own_stub, patch_to(far_a)), patch_to(far_a), {{far_a, true, game14}},
         removal_kind::restore, game14, 1, own_stub},
        // A retired near stub that sat on an absolute jump gives back all 14 bytes.
        {"OwnNearJumpOverARetiredStubOverAnAbsolute", near_over(own_stub, patch_to(far_b)), jump_to(stub_a),
         {{stub_a, true, patch_to(far_b)}, {far_b, false, game14}}, removal_kind::restore, patch_to(far_b), 1, own_stub},
        {"RetiredChainOfAbsolutes", patch_to(far_own), patch_to(far_a),
         {{far_a, true, patch_to(far_b)}, {far_b, true, game14}}, removal_kind::restore, game14, 2},
        // Cannot arise from placements: fewer saved bytes below than those to write.
        {"RetiredStubSavingFewerBytes", patch_to(far_own), patch_to(far_a), {{far_a, true, original_bytes}},
         removal_kind::restore, patch_to(far_a), 0},
        {"OwnAbsoluteReadAsFiveBytes", first_five(patch_to(far_own)), game14,
         {}, removal_kind::pass_through, {}, 0},
    };
}

class AbsoluteChain : public ::testing::TestWithParam<absolute_case> {};

TEST_P(AbsoluteChain, RemovalWritesAllFourteenBytesWhereAnAbsoluteJumpWas) {
    const absolute_case& c = GetParam();
    memory headers = headers_of(c.stubs);
    const removal_plan plan = plan_removal(target, c.current.data(), c.current.size(), c.own, c.saved.data(),
                                           c.saved.size(), read_from, &headers);
    EXPECT_EQ(plan.kind, c.kind);
    if (c.kind == removal_kind::restore) {
        EXPECT_EQ(bytes(plan.bytes, plan.bytes + plan.length), c.written);
    }
    EXPECT_EQ(plan.skipped, c.skipped);
    // The own stub is reached from the target: through its own patch, or through the hook on top.
    EXPECT_EQ(chain_reaches(target, c.current.data(), c.current.size(), c.own, read_from, &headers),
              c.kind == removal_kind::restore || !c.stubs.empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, AbsoluteChain, ::testing::ValuesIn(absolute_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
