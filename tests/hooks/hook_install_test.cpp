// Real hooks on functions in the test process: the functions run hooked and unhooked, the
// callbacks see and change the registers, and refusals leave the code untouched.
#include "runtime/hooks/registry/hook_install.hpp"

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "runtime/hooks/functions/function_table.hpp"
#include "runtime/hooks/registry/hook_registry.hpp"
#include "runtime/hooks/registry/hook_removal.hpp"
#include "runtime/hooks/x64/x64_decoder.hpp"
#include "tests/hooks/code_page.hpp"

namespace {

using namespace tw::hooks;
using hooks_test::append;
using hooks_test::code_page;
using hooks_test::rel32;
using tw::mod::hook_context;

using function2 = std::uint64_t (*)(std::uint64_t, std::uint64_t);
using function4 = std::uint64_t (*)(std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t);

// Most tests place their code on this one page, at offsets fixed by hand, with shared data and
// helpers from 0x3A00 upwards. A new test needs a free range: overwriting the bytes of a placed
// hook would break its removal. It is built on first use, so helpers can call it at any time.
code_page& page() {
    static code_page shared;
    return shared;
}

// The unwind table a compiler would write for one function on the shared page, no prologue to
// unwind; registered for the object's life.
class page_function_table {
public:
    // The offsets are relative to the page's start, which is passed as the base address, and
    // become the table's image-relative fields. unwind_info_at must be a free spot on the same
    // page.
    page_function_table(std::size_t begin, std::size_t length, std::size_t unwind_info_at) {
        page().put(unwind_info_at, {0x01, 0x00, 0x00, 0x00}); // UNWIND_INFO version 1, no codes
        entry_.BeginAddress = static_cast<DWORD>(begin);
        entry_.EndAddress = static_cast<DWORD>(begin + length);
        entry_.UnwindData = static_cast<DWORD>(unwind_info_at);
        added_ = RtlAddFunctionTable(&entry_, 1, reinterpret_cast<DWORD64>(page().at(0)));
    }
    // The system refers to the table by the address of entry_, and the destructor must pass the
    // same address to take it out. A copy would delete an entry that was never registered.
    page_function_table(const page_function_table&) = delete;
    page_function_table& operator=(const page_function_table&) = delete;
    ~page_function_table() {
        if (added_) {
            EXPECT_TRUE(RtlDeleteFunctionTable(&entry_));
        }
    }
    bool added() const { return added_; }

private:
    RUNTIME_FUNCTION entry_{};
    bool added_ = false;
};

std::size_t registry_size() {
    tw::checked_lock lock(hook_lock);
    return hook_registry.size();
}

// The record is copied under the lock because the registry may change once it is released. The
// copy is shallow: stub and callbacks still point to the live block, and the prologue test uses
// this to see the dispatch slot and the count change after the removal. An unhooked target gives a
// default record.
hook_record record_copy(void* target) {
    tw::checked_lock lock(hook_lock);
    const auto found = find_record(target);
    hook_record copy;
    if (found == hook_registry.end()) return copy;
    copy.target = found->target;
    copy.stub = found->stub;
    copy.install_word = found->install_word;
    copy.patch_length = found->patch_length;
    std::memcpy(copy.saved_bytes, found->saved_bytes, sizeof copy.saved_bytes);
    copy.callbacks = found->callbacks;
    copy.extras = found->extras;
    return copy;
}

class HookInstall : public ::testing::Test {
protected:
    // The registry is shared by the whole process. A hook left by an earlier test stops the next
    // one before its body runs, and TearDown names the test that left it.
    void SetUp() override { ASSERT_EQ(registry_size(), 0u); }
    void TearDown() override { EXPECT_EQ(registry_size(), 0u) << "a test left a hook in place"; }
};

// Counts its calls in the std::atomic<int> at user_data; records a misaligned stack.
std::atomic<int> misaligned_stack{0};
// user_data has to be the address of a live counter whenever the hooked code runs. Tests that pass
// 0 either expect a refusal or never run the code while it is hooked.
void counting_callback(hook_context*, std::uintptr_t user_data) {
    alignas(16) volatile std::uint8_t probe[16] = {};
    if (reinterpret_cast<std::uintptr_t>(&probe[0]) % 16 != 0) ++misaligned_stack;
    reinterpret_cast<std::atomic<int>*>(user_data)->fetch_add(1);
}

std::uintptr_t as_user_data(std::atomic<int>& counter) { return reinterpret_cast<std::uintptr_t>(&counter); }

// --- the prologue table -------------------------------------------------------------------

struct prologue_case {
    const char* name;
    // The offset modulo 8 decides this: at 0x183 the five patched bytes are 3 to 7 of one word, at
    // 0x1C6 they are 6 to 10 and cross into the next.
    std::size_t offset; // in the page: some patches fit one aligned word, some straddle
    // A function and not a plain byte list, because rip-relative operands depend on where the code
    // will lie.
    std::vector<std::uint8_t> (*code)(std::uint8_t* at);
    std::uint64_t (*expected)(std::uint64_t a, std::uint64_t b);
};

constexpr std::size_t data_offset = 0x3F00;
constexpr std::uint64_t data_value = 0x1122334455667788;
constexpr std::size_t helper_offset = 0x3E00; // lea rax,[rcx+rdx]; ret

std::uint64_t sum(std::uint64_t a, std::uint64_t b) { return a + b; }
std::uint64_t sum_plus_one(std::uint64_t a, std::uint64_t b) { return a + b + 1; }
std::uint64_t larger(std::uint64_t a, std::uint64_t b) { return a < b ? b : a; }
// Computed at run time, since the page's address is not known when the table is written down.
std::uint64_t data_address(std::uint64_t, std::uint64_t) {
    return reinterpret_cast<std::uint64_t>(page().at(data_offset));
}
std::uint64_t data_word(std::uint64_t, std::uint64_t) { return data_value; }

// A patch of five bytes displaces whole instructions, and each row puts another shape under it.
// For the first one, a four-byte lea is not enough, so the ret moves as well and the function ends
// inside the stub.
const prologue_case prologues[] = {
    {"lea rax,[rcx+rdx]; ret (4 + 1 bytes, straddling)", 0x105,
     [](std::uint8_t*) { return std::vector<std::uint8_t>{0x48, 0x8D, 0x04, 0x11, 0xC3}; }, sum},
    {"push rbp; mov rbp,rsp; sub rsp,0x20", 0x140,
     [](std::uint8_t*) {
         // The instructions start at 0, 1, 4 and 8. The patch covers 0 to 4 and cuts the sub, so
         // eight bytes must move to the stub and the way back leads to offset 8, not 5.
         return std::vector<std::uint8_t>{0x55, 0x48, 0x89, 0xE5, 0x48, 0x83, 0xEC, 0x20, 0x48, 0x8D,
                                          0x04, 0x11, 0x48, 0x89, 0xEC, 0x5D, 0xC3};
     },
     sum},
    {"mov [rsp+8],rbx (5 bytes, one word)", 0x183,
     [](std::uint8_t*) {
         // The displaced store writes to the caller's slot at [rsp+8], and the load near the end
         // reads it back from game code. This works only if the stub has put rsp back to its value
         // at the location before the displaced instruction runs.
         return std::vector<std::uint8_t>{0x48, 0x89, 0x5C, 0x24, 0x08, 0x48, 0x89, 0xCB, 0x48, 0x8D,
                                          0x04, 0x13, 0x48, 0x8B, 0x5C, 0x24, 0x08, 0xC3};
     },
     sum},
    {"mov [rsp+8],rbx (5 bytes, straddling)", 0x1C6,
     [](std::uint8_t*) {
         return std::vector<std::uint8_t>{0x48, 0x89, 0x5C, 0x24, 0x08, 0x48, 0x89, 0xCB, 0x48, 0x8D,
                                          0x04, 0x13, 0x48, 0x8B, 0x5C, 0x24, 0x08, 0xC3};
     },
     sum},
    {"lea rax,[rip+x]; ret", 0x200,
     [](std::uint8_t* at) {
         // The 7 is the length of the whole lea, because a rip-relative displacement counts from
         // the next instruction. Copied unchanged into the stub, the lea would give an address off
         // by the distance between the two places.
         std::vector<std::uint8_t> code{0x48, 0x8D, 0x05};
         append(code, rel32(at, 7, page().at(data_offset)));
         append(code, {0xC3});
         return code;
     },
     data_address},
    {"mov rax,[rip+x]; ret", 0x241,
     [](std::uint8_t* at) {
         std::vector<std::uint8_t> code{0x48, 0x8B, 0x05};
         append(code, rel32(at, 7, page().at(data_offset)));
         append(code, {0xC3});
         return code;
     },
     data_word},
    {"jmp rel8 over int3 padding", 0x280,
     [](std::uint8_t*) {
         // The jump ends at offset 2 and leads to offset 5, the first byte behind the patch. A
         // rel8 reaches at most 128 bytes, so from the stub the jump needs a longer form.
         return std::vector<std::uint8_t>{0xEB, 0x03, 0xCC, 0xCC, 0xCC, 0x48, 0x8D, 0x04, 0x11, 0xC3};
     },
     sum},
    {"jmp rel32 to another function", 0x2C0,
     [](std::uint8_t* at) {
         std::vector<std::uint8_t> code{0xE9};
         append(code, rel32(at, 5, page().at(helper_offset)));
         append(code, {0xCC, 0xCC, 0xCC});
         return code;
     },
     sum},
    {"sub rsp,0x28; call rel32; inc rax", 0x300,
     [](std::uint8_t* at) {
         // The sub takes four bytes and the call ends at offset 9, hence the 9 for rel32. Both are
         // displaced, and the inc that follows in game code adds the one in sum_plus_one: it shows
         // that the callee came back to the right place.
         std::vector<std::uint8_t> code{0x48, 0x83, 0xEC, 0x28, 0xE8};
         append(code, rel32(at, 9, page().at(helper_offset)));
         append(code, {0x48, 0xFF, 0xC0, 0x48, 0x83, 0xC4, 0x28, 0xC3});
         return code;
     },
     sum_plus_one},
    {"cmp rcx,rdx; jb rel8", 0x345,
     [](std::uint8_t*) {
         // The jb ends at offset 5 and leads to 9, where rdx is returned. The displaced jb depends
         // on the flags of the displaced cmp, so nothing between the two in the stub may change
         // them. The argument pairs (3, 5) and (5, 3) take both ways.
         return std::vector<std::uint8_t>{0x48, 0x39, 0xD1, 0x72, 0x04, 0x48, 0x89, 0xC8,
                                          0xC3, 0x48, 0x89, 0xD0, 0xC3};
     },
     larger},
    {"cmp rcx,rdx; jb rel32", 0x380,
     [](std::uint8_t*) {
         // The rel32 form ends at offset 9 and leads to 13. Here the patch cuts the branch after
         // two of its six bytes, and all nine bytes have to move.
         return std::vector<std::uint8_t>{0x48, 0x39, 0xD1, 0x0F, 0x82, 0x04, 0x00, 0x00, 0x00,
                                          0x48, 0x89, 0xC8, 0xC3, 0x48, 0x89, 0xD0, 0xC3};
     },
     larger},
};

// Must run before the prologue table: several rows read the data word or enter the helper at fixed
// offsets.
void put_shared_code() {
    std::vector<std::uint8_t> data;
    append(data, data_value);
    page().put(data_offset, data);
    page().put(helper_offset, {0x48, 0x8D, 0x04, 0x11, 0xC3});
}

// Each row goes through the full life of a hook: the plain result, placement, the same result with
// the callback counted, removal, and the plain result again. The target is compared byte for byte
// at both ends, and the stub's own fields are checked while it is placed and after it is gone.
TEST_F(HookInstall, PrologueTableRunsHookedAndRestores) {
    put_shared_code();
    for (const prologue_case& c : prologues) {
        SCOPED_TRACE(c.name);
        std::uint8_t* target = page().at(c.offset);
        page().put(c.offset, c.code(target));
        const auto function = reinterpret_cast<function2>(target);
        // Longer than the longest row, so the comparisons also cover bytes behind the function.
        std::uint8_t before[24];
        std::memcpy(before, target, sizeof before);
        for (auto [a, b] : {std::pair<std::uint64_t, std::uint64_t>{3, 5}, {5, 3}})
            ASSERT_EQ(function(a, b), c.expected(a, b));

        std::atomic<int> calls{0};
        std::string text;
        ASSERT_EQ(install_hook(target, counting_callback, as_user_data(calls), text), 0) << text;
        EXPECT_EQ(text, "");
        EXPECT_EQ(target[0], 0xE9);
        const hook_record record = record_copy(target);
        EXPECT_EQ(record.patch_length, 5u);
        EXPECT_EQ(std::memcmp(record.saved_bytes, before, 5), 0);
        const auto stub = reinterpret_cast<std::intptr_t>(record.stub);
        std::int32_t jump;
        std::memcpy(&jump, target + 1, 4);
        // The patch is a jump whose displacement counts from its own end, target + 5, and must
        // lead to the very start of the stub.
        EXPECT_EQ(reinterpret_cast<std::intptr_t>(target) + 5 + jump, stub);
        // Bytes of a cut instruction stay as they were: in the push rbp row, offsets 5 to 7 still
        // hold the rest of the sub, although no way leads there while the hook is placed.
        EXPECT_EQ(std::memcmp(target + 5, before + 5, sizeof before - 5), 0) << "bytes after the patch changed";
        EXPECT_EQ(record.stub->dispatch_slot, reinterpret_cast<std::uintptr_t>(record.stub->dispatch_v2));
        EXPECT_EQ(record.callbacks, &record.stub->callbacks);
        EXPECT_EQ(record.callbacks->count, 1u);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(record.stub) % 64, 0u);

        for (auto [a, b] : {std::pair<std::uint64_t, std::uint64_t>{3, 5}, {5, 3}})
            EXPECT_EQ(function(a, b), c.expected(a, b));
        EXPECT_EQ(calls.load(), 2);

        ASSERT_EQ(remove_hook(target, text), 0) << text;
        EXPECT_EQ(std::memcmp(target, before, sizeof before), 0);
        // After a removal the block can still be read, and its dispatch slot leads to the exit
        // path instead of the dispatcher. A thread that jumped to the stub just before the bytes
        // were restored thus leaves it without running callbacks.
        EXPECT_EQ(record.stub->dispatch_slot, reinterpret_cast<std::uintptr_t>(record.stub->exit_path));
        EXPECT_EQ(record.callbacks->count, 0u);
        EXPECT_EQ(function(3, 5), c.expected(3, 5));
        EXPECT_EQ(calls.load(), 2);
    }
    EXPECT_EQ(misaligned_stack.load(), 0);
}

TEST_F(HookInstall, UnknownInstructionIsRefusedAndNothingChanges) {
    const std::vector<std::uint8_t> code{0x0F, 0x0B, 0xC3, 0x90, 0x90, 0x90};
    std::uint8_t* target = page().put(0x400, code);
    std::atomic<int> calls{0};
    std::string text;
    EXPECT_EQ(install_hook(target, counting_callback, as_user_data(calls), text), 3);
    EXPECT_EQ(text, "unknown instruction at the target");
    EXPECT_EQ(std::memcmp(target, code.data(), code.size()), 0);
    EXPECT_EQ(registry_size(), 0u);

    // A displaced relative branch back into the middle of a displaced instruction.
    const std::vector<std::uint8_t> loop{0x48, 0x31, 0xC0, 0x74, 0xFC, 0xC3, 0x90, 0x90};
    target = page().put(0x440, loop);
    EXPECT_EQ(install_hook(target, counting_callback, as_user_data(calls), text), 3);
    EXPECT_EQ(text, "a displaced branch leads back into the patched bytes");
    EXPECT_EQ(std::memcmp(target, loop.data(), loop.size()), 0);
}

// --- registers ----------------------------------------------------------------------------

// Registers by number: rax rcx rdx rbx rsp rbp rsi rdi r8..r15, the hook_context order.
constexpr int register_count = 16;
// The multiplication comes before the xor. Register 0 gets 0x8101010101010101 and register 8 gets
// 0x8909090909090909: all sixteen differ, so two registers swapped by the stub would show up.
constexpr std::uint64_t known_value(int reg) { return 0x0101010101010101ull * (reg + 1) ^ 0x8000000000000000ull; }

// Treats the context as an array, which holds as long as its sixteen registers stay next to each
// other, starting at rax, in the processor's numbering. Index 4 is rsp, and the tests leave it out
// of their writes and comparisons.
std::uint64_t* context_registers(hook_context* context) { return &context->rax; }

// A function that loads every register and xmm0-5 with known values, sets the flags, and then,
// at the hooked location, stores them all into out[] (registers without rsp, then rflags) and
// xmm_out[]. It keeps the callee-saved registers for its caller.
struct register_probe {
    std::uint8_t* function = nullptr;
    std::uint8_t* hooked = nullptr;
    std::uint64_t* out = nullptr;      // 15 registers, then rflags
    std::uint8_t* xmm_in = nullptr;    // 6 x 16 bytes
    std::uint8_t* xmm_out = nullptr;
};

// The data areas are the same for every probe, so the results of one run must be read before the
// next probe runs. Only the code moves with the offset.
register_probe build_register_probe(std::size_t offset) {
    register_probe probe;
    probe.out = reinterpret_cast<std::uint64_t*>(page().at(0x3C00));
    probe.xmm_in = page().at(0x3A00);
    probe.xmm_out = page().at(0x3B00);
    std::vector<std::uint8_t> xmm_data;
    for (int i = 0; i < 96; ++i) xmm_data.push_back(static_cast<std::uint8_t>(0x40 + i));
    page().put(0x3A00, xmm_data);

    std::uint8_t* at = page().at(offset);
    // Eight pushes keep the registers that belong to the caller (rbx, rbp, rsi, rdi, r12 to r15);
    // the pops before the ret take them back in reverse. Without them the known values would leak
    // into the test itself.
    std::vector<std::uint8_t> code{0x53, 0x55, 0x56, 0x57, 0x41, 0x54, 0x41, 0x55, 0x41, 0x56, 0x41, 0x57};
    for (int reg = 0; reg < register_count; ++reg) {
        // rsp is left alone: the function still needs its stack for the flags and the pops.
        if (reg == 4) continue;
        append(code, {static_cast<std::uint8_t>(reg >= 8 ? 0x49 : 0x48), static_cast<std::uint8_t>(0xB8 + (reg & 7))});
        append(code, known_value(reg));
    }
    for (int i = 0; i < 6; ++i) { // movups xmm_i,[rip+xmm_in+16i]
        append(code, {0x0F, 0x10, static_cast<std::uint8_t>(0x05 | (i << 3))});
        // The displacement is the last field of the instruction, so its end is the current size
        // plus 4.
        append(code, rel32(at, code.size() + 4, probe.xmm_in + 16 * i));
    }
    append(code, {0x6A, 0x45, 0x9D}); // push 0x45; popfq: CF, PF, ZF set
    // The flags are set just before this point, and the moves that follow do not touch them. What
    // pushfq stores at the end is therefore what the stub handed back.
    probe.hooked = at + code.size();
    int slot = 0;
    for (int reg = 0; reg < register_count; ++reg, ++slot) {
        // Undoes the loop's own step, so that the output has no gap for rsp: rbx goes to slot 3,
        // rbp to slot 4 and r15 to slot 14.
        if (reg == 4) { --slot; continue; }
        append(code, {static_cast<std::uint8_t>(reg >= 8 ? 0x4C : 0x48), 0x89,
                      static_cast<std::uint8_t>(0x05 | ((reg & 7) << 3))});
        append(code, rel32(at, code.size() + 4, probe.out + slot));
    }
    for (int i = 0; i < 6; ++i) { // movups [rip+xmm_out+16i],xmm_i
        append(code, {0x0F, 0x11, static_cast<std::uint8_t>(0x05 | (i << 3))});
        append(code, rel32(at, code.size() + 4, probe.xmm_out + 16 * i));
    }
    // rax may be overwritten by now, because its value was stored first.
    append(code, {0x9C, 0x58, 0x48, 0x89, 0x05}); // pushfq; pop rax; mov [rip+out+120],rax
    append(code, rel32(at, code.size() + 4, probe.out + 15));
    // Pops in the opposite order of the pushes at the start, then returns.
    append(code, {0x41, 0x5F, 0x41, 0x5E, 0x41, 0x5D, 0x41, 0x5C, 0x5F, 0x5E, 0x5D, 0x5B, 0xC3});
    probe.function = page().put(offset, code);
    return probe;
}

struct probe_view {
    std::uint64_t registers[register_count];
    std::uint64_t rflags;
    std::uintptr_t stack_alignment; // context->rsp % 16
    bool seen = false;
};
probe_view seen_by_callback;

// Destroys what the Windows x64 calling convention lets a function destroy: rax, rcx, rdx, r8 to
// r11, xmm0 to xmm5 and the flags. A stub that forgot to save one of them would hand the game all
// ones or zeros in its place.
void clobber_volatile_state() {
    asm volatile(
        "pcmpeqd %%xmm0, %%xmm0\n\t"
        "pcmpeqd %%xmm1, %%xmm1\n\t"
        "xorps %%xmm2, %%xmm2\n\t"
        "pcmpeqd %%xmm3, %%xmm3\n\t"
        "xorps %%xmm4, %%xmm4\n\t"
        "pcmpeqd %%xmm5, %%xmm5\n\t"
        "mov $-1, %%rax\n\tmov $-1, %%rcx\n\tmov $-1, %%rdx\n\t"
        "mov $-1, %%r8\n\tmov $-1, %%r9\n\tmov $-1, %%r10\n\tmov $-1, %%r11\n\t"
        "xor %%eax, %%eax\n\t" // flags change too
        :
        :
        : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "rax", "rcx", "rdx", "r8", "r9", "r10",
          "r11", "cc");
}

void observing_callback(hook_context* context, std::uintptr_t) {
    // The copy is taken before the clobbering and goes to a global, because the assertions run
    // after the hooked function has returned.
    std::memcpy(seen_by_callback.registers, context_registers(context), sizeof seen_by_callback.registers);
    seen_by_callback.rflags = context->rflags;
    seen_by_callback.stack_alignment = context->rsp % 16;
    seen_by_callback.seen = true;
    clobber_volatile_state();
}

constexpr std::uint64_t arithmetic_flags = 0x8D5; // CF PF AF ZF SF OF

// Writes the complement of every known value, those of callee-saved registers too; the probe's
// pushes protect its caller from that. The live registers are clobbered last, so the new values
// can reach the game through the context alone.
void rewriting_callback(hook_context* context, std::uintptr_t) {
    std::uint64_t* registers = context_registers(context);
    for (int reg = 0; reg < register_count; ++reg)
        if (reg != 4) registers[reg] = ~known_value(reg);
    context->rflags ^= arithmetic_flags;
    clobber_volatile_state();
}

TEST_F(HookInstall, CallbackSeesEveryRegisterAndTheGameKeepsItsState) {
    const register_probe probe = build_register_probe(0x800);
    reinterpret_cast<void (*)()>(probe.function)();
    // The unhooked run is the yardstick: the hooked run must leave the same sixteen words and the
    // same xmm bytes.
    std::uint64_t unhooked[16];
    std::memcpy(unhooked, probe.out, sizeof unhooked);
    std::uint8_t unhooked_xmm[96];
    std::memcpy(unhooked_xmm, probe.xmm_out, sizeof unhooked_xmm);
    ASSERT_EQ(std::memcmp(unhooked_xmm, probe.xmm_in, 96), 0);
    ASSERT_EQ(unhooked[0], known_value(0));
    ASSERT_EQ(unhooked[15] & arithmetic_flags, 0x45u);

    std::string text;
    ASSERT_EQ(install_hook(probe.hooked, observing_callback, 0, text), 0) << text;
    // Cleared so that results left from the unhooked run cannot pass for those of the hooked one.
    std::memset(probe.out, 0, 16 * 8);
    std::memset(probe.xmm_out, 0, 96);
    reinterpret_cast<void (*)()>(probe.function)();
    ASSERT_TRUE(seen_by_callback.seen);
    for (int reg = 0; reg < register_count; ++reg)
        if (reg != 4) {
            EXPECT_EQ(seen_by_callback.registers[reg], known_value(reg)) << "register " << reg;
        }
    EXPECT_EQ(seen_by_callback.rflags & arithmetic_flags, 0x45u);
    // Eight pushes after the call, the stack pointer is still 8 mod 16.
    EXPECT_EQ(seen_by_callback.stack_alignment, 8u);
    // The callback clobbered every volatile register, xmm0-5 and the flags: the game sees none of it.
    EXPECT_EQ(std::memcmp(probe.out, unhooked, sizeof unhooked), 0);
    EXPECT_EQ(std::memcmp(probe.xmm_out, unhooked_xmm, sizeof unhooked_xmm), 0);
    ASSERT_EQ(remove_hook(probe.hooked, text), 0) << text;
}

TEST_F(HookInstall, CallbackChangesReachTheGame) {
    // The code before the hooked location takes 12 + 150 + 42 + 3 = 207 bytes. Starting at 0xC03
    // puts the patch at 0xCD2, within one aligned word, while the probe of the test before it, at
    // 0x800, has its patch at 0x8CF, across two.
    const register_probe probe = build_register_probe(0xC03);
    std::string text;
    ASSERT_EQ(install_hook(probe.hooked, rewriting_callback, 0, text), 0) << text;
    reinterpret_cast<void (*)()>(probe.function)();
    int slot = 0;
    for (int reg = 0; reg < register_count; ++reg) {
        if (reg == 4) continue;
        EXPECT_EQ(probe.out[slot++], ~known_value(reg)) << "register " << reg;
    }
    // 0x45 with all six arithmetic flags flipped is 0x890: carry, parity and zero are cleared,
    // adjust, sign and overflow are set.
    EXPECT_EQ(probe.out[15] & arithmetic_flags, 0x45u ^ arithmetic_flags);
    EXPECT_EQ(std::memcmp(probe.xmm_out, probe.xmm_in, 96), 0);
    ASSERT_EQ(remove_hook(probe.hooked, text), 0) << text;
}

struct argument_record {
    std::uint64_t rcx, rdx, r8, r9, return_address;
};
// The word at [rsp] is the return address only because the hook lies on the function's first
// instruction, before anything was pushed.
void argument_callback(hook_context* context, std::uintptr_t user_data) {
    auto* record = reinterpret_cast<argument_record*>(user_data);
    *record = {context->rcx, context->rdx, context->r8, context->r9,
               *reinterpret_cast<std::uint64_t*>(context->rsp)};
    context->rcx = 100; // the function now adds 100 instead of its first argument
}

TEST_F(HookInstall, CallbackReceivesArgumentsAndCanChangeThem) {
    // lea rax,[rcx+rdx]; add rax,r8; add rax,r9; ret
    std::uint8_t* target = page().put(0x1000, {0x48, 0x8D, 0x04, 0x11, 0x4C, 0x01, 0xC0, 0x4C, 0x01, 0xC8, 0xC3});
    const auto function = reinterpret_cast<function4>(target);
    argument_record record{};
    std::string text;
    ASSERT_EQ(install_hook(target, argument_callback, reinterpret_cast<std::uintptr_t>(&record), text), 0) << text;
    // The replaced rcx counts, so the sum is 4420 instead of 4321, while the record still holds
    // the 1 that the caller passed.
    EXPECT_EQ(function(1, 20, 300, 4000), 100u + 20 + 300 + 4000);
    EXPECT_EQ(record.rcx, 1u);
    EXPECT_EQ(record.rdx, 20u);
    EXPECT_EQ(record.r8, 300u);
    EXPECT_EQ(record.r9, 4000u);
    // [rsp] at the function's entry is the return address: inside this test program.
    HMODULE self = GetModuleHandleW(nullptr);
    // Asks which module contains the return address. The flags make the call take an address
    // instead of a name and leave the module's reference count alone, so there is nothing to
    // release afterwards.
    EXPECT_EQ(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                 reinterpret_cast<LPCWSTR>(record.return_address), &self), TRUE);
    EXPECT_EQ(self, GetModuleHandleW(nullptr));
    ASSERT_EQ(remove_hook(target, text), 0);
    EXPECT_EQ(function(1, 20, 300, 4000), 4321u);
}

TEST_F(HookInstall, CallbackChangingTheFlagsAtAMidFunctionLocation) {
    // cmp rcx,rdx | setb al; movzx eax,al; ret   -- hooked after the cmp
    std::uint8_t* start = page().put(0x1040, {0x48, 0x39, 0xD1, 0x0F, 0x92, 0xC0, 0x0F, 0xB6, 0xC0, 0xC3});
    const auto below = reinterpret_cast<function2>(start);
    ASSERT_EQ(below(1, 2), 1u);
    ASSERT_EQ(below(2, 1), 0u);
    std::string text;
    // The patch at start + 3 displaces setb and movzx, six bytes. The carry set by the cmp before
    // it has to pass through the stub, and flipping bit 0 in the context turns below(1, 2) from 1
    // into 0.
    ASSERT_EQ(install_hook(start + 3, [](hook_context* c, std::uintptr_t) { c->rflags ^= 1; }, 0, text), 0) << text;
    EXPECT_EQ(below(1, 2), 0u);
    EXPECT_EQ(below(2, 1), 1u);
    ASSERT_EQ(remove_hook(start + 3, text), 0);
    EXPECT_EQ(below(1, 2), 1u);
}

// --- flags --------------------------------------------------------------------------------

constexpr std::uint64_t carry = 0x1, parity = 0x4, adjust = 0x10, zero = 0x40, sign = 0x80;
constexpr std::uint64_t direction = 0x400, overflow = 0x800;

// What a flags callback saw, and what it changes: context->rflags ^= change.
struct flag_watch {
    // Applied with xor, so 0 leaves the context as it is and the expected result is always the
    // unhooked flags xor change.
    std::uint64_t change = 0;
    std::uint64_t in_context = 0;
    std::uint64_t live = 0; // the callback's own flags
    int runs = 0;
};

// The live flags are read first, before other statements can change them. The test looks at DF
// alone in them, since the arithmetic flags here depend on the compiled code in front.
void flag_callback(hook_context* context, std::uintptr_t user_data) {
    auto* watch = reinterpret_cast<flag_watch*>(user_data);
    std::uint64_t live = 0;
    asm volatile("pushfq\n\tpop %0" : "=r"(live));
    watch->live = live;
    watch->in_context = context->rflags;
    ++watch->runs;
    context->rflags ^= watch->change;
}

// Two functions that set rflags to flags (push imm32; popfq) and return the flags they have
// after a hooked location that leaves them alone (DF cleared only then, before ret):
//   inside:  push flags; popfq | mov r11d,imm32 | pushfq; pop rax; cld; ret
//   caller:  push flags; popfq; lea rsp,[rsp-8]; call callee; lea rsp,[rsp+8]; pushfq; pop rax; cld; ret
//   callee:  | mov r11d,imm32; ret           (its prologue is the hooked location)
struct flag_probe {
    std::uint8_t* inside = nullptr;
    std::uint8_t* inside_hooked = nullptr;
    std::uint8_t* caller = nullptr;
    std::uint8_t* callee = nullptr;
};

// Writes all three functions anew for every flags value, so no hook may be placed on them at that
// moment. The push takes five bytes and the popfq one, which puts the hooked location at offset 6.
// The caller moves rsp with lea because sub and add would change the flags under test.
flag_probe build_flag_probe(code_page& code, std::uint64_t flags) {
    flag_probe probe;
    std::vector<std::uint8_t> inside{0x68};
    append(inside, static_cast<std::uint32_t>(flags));
    // The mov of six bytes is the displaced instruction: it changes no flag, and r11 is free for a
    // function to overwrite. cld comes before ret, because compiled code expects DF to be clear.
    append(inside, {0x9D, 0x41, 0xBB, 0x44, 0x33, 0x22, 0x11, 0x9C, 0x58, 0xFC, 0xC3});
    probe.inside = code.put(0x40, inside);
    probe.inside_hooked = probe.inside + 6;
    probe.callee = code.put(0x100, {0x41, 0xBB, 0x44, 0x33, 0x22, 0x11, 0xC3});
    std::vector<std::uint8_t> caller{0x68};
    append(caller, static_cast<std::uint32_t>(flags));
    append(caller, {0x9D, 0x48, 0x8D, 0x64, 0x24, 0xF8, 0xE8});
    append(caller, rel32(code.at(0x80), caller.size() + 4, probe.callee));
    append(caller, {0x48, 0x8D, 0x64, 0x24, 0x08, 0x9C, 0x58, 0xFC, 0xC3});
    probe.caller = code.put(0x80, caller);
    return probe;
}

std::uint64_t run_flag_probe(const std::uint8_t* function) {
    return reinterpret_cast<std::uint64_t (*)()>(const_cast<std::uint8_t*>(function))();
}

// With nothing changed, every flag comes back as it was at the location: the arithmetic ones
// through the short restore, DF through the full one. A change of the context's rflags takes
// effect, arithmetic flags, DF or both. The callbacks themselves run with DF clear.
TEST_F(HookInstall, FlagsComeBackAsTheContextHoldsThem) {
    // A page of its own, so that rewriting the probes cannot touch code of other tests.
    static code_page code;
    const std::uint64_t at_location[] = {0,      carry,      parity,     adjust,
                                         zero,   sign,       overflow,   arithmetic_flags,
                                         direction, direction | carry | overflow, direction | arithmetic_flags};
    const std::uint64_t changes[] = {0, carry, parity, adjust, zero, sign, overflow, arithmetic_flags,
                                     direction, direction | zero | overflow};
    for (const std::uint64_t flags : at_location) {
        const flag_probe probe = build_flag_probe(code, flags);
        const std::uint64_t unhooked_inside = run_flag_probe(probe.inside);
        const std::uint64_t unhooked_caller = run_flag_probe(probe.caller);
        // Other bits of rflags, such as the interrupt flag, are not under the probe's control and
        // are masked out. Later comparisons use the whole unhooked value instead.
        ASSERT_EQ(unhooked_inside & (arithmetic_flags | direction), flags);
        ASSERT_EQ(unhooked_caller, unhooked_inside);

        flag_watch watch;
        const auto user_data = reinterpret_cast<std::uintptr_t>(&watch);
        std::string text;
        // Both hooks share one watch. A run count of 1 then also shows that each function passes
        // through its own hook and not through the other.
        ASSERT_EQ(install_hook(probe.inside_hooked, flag_callback, user_data, text), 0) << text;
        ASSERT_EQ(install_hook(probe.callee, flag_callback, user_data, text), 0) << text;
        for (const std::uint64_t change : changes) {
            for (const std::uint8_t* function : {probe.inside, probe.caller}) {
                SCOPED_TRACE(testing::Message() << std::hex << "flags 0x" << flags << ", change 0x" << change
                                                << (function == probe.inside ? ", inside" : ", at the entry"));
                // Starts from zeros for every run, so the count and the recorded flags belong to
                // this call alone.
                watch = flag_watch{change};
                const std::uint64_t after = run_flag_probe(function);
                EXPECT_EQ(watch.runs, 1);
                EXPECT_EQ(watch.in_context, unhooked_inside);
                EXPECT_EQ(watch.live & direction, 0u);
                // With carry at the location and all arithmetic flags as the change, for example,
                // the arithmetic part must come out as 0x1 xor 0x8D5 = 0x8D4.
                EXPECT_EQ(after, unhooked_inside ^ change);
            }
        }
        ASSERT_EQ(remove_hook(probe.inside_hooked, text), 0) << text;
        ASSERT_EQ(remove_hook(probe.callee, text), 0) << text;
        EXPECT_EQ(run_flag_probe(probe.inside), unhooked_inside);
    }
}

// --- callbacks of one hook ----------------------------------------------------------------

std::vector<std::uintptr_t> call_order;
void order_a(hook_context*, std::uintptr_t user_data) { call_order.push_back(user_data); }
// The added 100 shows which function ran: user data 2 is logged as 102.
void order_b(hook_context*, std::uintptr_t user_data) { call_order.push_back(user_data + 100); }

TEST_F(HookInstall, CallbacksRunInOrderWithTheirUserData) {
    std::uint8_t* target = page().put(0x1080, {0x48, 0x89, 0x5C, 0x24, 0x08, 0x48, 0x8D, 0x04, 0x11, 0xC3});
    const auto function = reinterpret_cast<function2>(target);
    std::string text;
    ASSERT_EQ(install_hook(target, order_a, 1, text), 0) << text;
    ASSERT_EQ(add_callback(target, order_b, 2, text), 0) << text;
    ASSERT_EQ(add_callback(target, order_a, 3, text), 0) << text;
    call_order.clear();
    EXPECT_EQ(function(2, 2), 4u);
    EXPECT_EQ(call_order, (std::vector<std::uintptr_t>{1, 102, 3}));

    // A callback is identified by its function together with its user data. That is what lets the
    // two order_a entries, 1 and 3, be taken out separately further down.
    ASSERT_EQ(remove_callback(target, code_address(order_b), 2, text), 0);
    call_order.clear();
    function(2, 2);
    EXPECT_EQ(call_order, (std::vector<std::uintptr_t>{1, 3}));

    ASSERT_EQ(remove_callback(target, code_address(order_a), 1, text), 0);
    ASSERT_EQ(remove_callback(target, code_address(order_a), 3, text), 0);
    // Taking out the last callback also removes the hook itself: the record is gone and the first
    // five bytes are the function's own again.
    EXPECT_EQ(registry_size(), 0u);
    EXPECT_EQ(std::memcmp(target, "\x48\x89\x5C\x24\x08", 5), 0);
    call_order.clear();
    function(2, 2);
    EXPECT_TRUE(call_order.empty());
}

TEST_F(HookInstall, TableHoldsThirtyTwoCallbacks) {
    std::uint8_t* target = page().put(0x10C0, {0x48, 0x89, 0x5C, 0x24, 0x08, 0x48, 0x8D, 0x04, 0x11, 0xC3});
    std::atomic<int> calls{0};
    std::string text;
    ASSERT_EQ(install_hook(target, counting_callback, as_user_data(calls), text), 0);
    // Starts at 1 because install_hook has filled the first slot. The same function and user data
    // are added each time: duplicates are separate entries, and each of them runs.
    for (std::uint32_t i = 1; i < callback_table_capacity; ++i)
        ASSERT_EQ(add_callback(target, counting_callback, as_user_data(calls), text), 0) << i;
    EXPECT_EQ(add_callback(target, counting_callback, as_user_data(calls), text), 6);
    EXPECT_EQ(text, "callback table is full");
    // A removed callback's slot is not handed out again while the hook stays.
    ASSERT_EQ(remove_callback(target, code_address(counting_callback), as_user_data(calls), text), 0);
    EXPECT_EQ(add_callback(target, counting_callback, as_user_data(calls), text), 6);
    reinterpret_cast<function2>(target)(1, 1);
    // 32 entries less the one removed. Removing by function and user data takes out a single
    // match, not all the equal ones.
    EXPECT_EQ(calls.load(), 31);
    ASSERT_EQ(remove_hook(target, text), 0);
}

TEST_F(HookInstall, PublicApiPlacesOnFirstCallbackAndRemovesWithTheLast) {
    std::uint8_t* target = page().put(0x1100, {0x48, 0x89, 0x5C, 0x24, 0x08, 0x48, 0x8D, 0x04, 0x11, 0xC3});
    std::atomic<int> calls{0};
    std::string text;
    ASSERT_EQ(tw::mod::add_hook_callback(target, counting_callback, as_user_data(calls), text), tw::mod::hook_ok);
    // The second call finds the hook in place and adds to it, where install_hook would refuse. The
    // registry therefore stays at one record, and the pair runs twice per call.
    ASSERT_EQ(tw::mod::add_hook_callback(target, counting_callback, as_user_data(calls), text), tw::mod::hook_ok);
    EXPECT_EQ(registry_size(), 1u);
    reinterpret_cast<function2>(target)(1, 1);
    EXPECT_EQ(calls.load(), 2);
    EXPECT_EQ(tw::mod::remove_hook_callback(target, counting_callback, as_user_data(calls), text), 0);
    EXPECT_EQ(registry_size(), 1u);
    EXPECT_EQ(tw::mod::remove_hook_callback(target, counting_callback, as_user_data(calls), text), 0);
    EXPECT_EQ(registry_size(), 0u);
    EXPECT_EQ(tw::mod::remove_hook(target, text), tw::mod::hook_refused);
    EXPECT_EQ(text, "no hook at this location");
}

// --- refusals -----------------------------------------------------------------------------

TEST_F(HookInstall, RefusalsHaveTheirCodesAndTexts) {
    std::uint8_t* target = page().put(0x1140, {0x55, 0x48, 0x89, 0xE5, 0x48, 0x83, 0xEC, 0x20, 0xC9, 0xC3});
    std::atomic<int> calls{0};
    // Filled beforehand to show that a refusal replaces the text and that a successful placement
    // empties it.
    std::string text = "left over";
    EXPECT_EQ(install_hook(nullptr, counting_callback, 0, text), 2);
    EXPECT_EQ(text, "invalid target");
    EXPECT_EQ(install_hook(target, nullptr, 0, text), 2);
    EXPECT_EQ(text, "no callback function");
    EXPECT_EQ(add_callback(target, counting_callback, 0, text), 2);
    EXPECT_EQ(text, "no hook at this location");
    EXPECT_EQ(add_callback(nullptr, counting_callback, 0, text), 2);
    EXPECT_EQ(text, "invalid target");

    ASSERT_EQ(install_hook(target, counting_callback, as_user_data(calls), text), 0);
    EXPECT_EQ(text, "");
    EXPECT_EQ(install_hook(target, counting_callback, as_user_data(calls), text), 2);
    EXPECT_EQ(text, "a hook is already at this location");
    // Offsets 1 to 4 lie in the five patched bytes. A second patch there would save parts of the
    // first one's jump as if they were game code.
    for (std::size_t inside = 1; inside < 5; ++inside) {
        EXPECT_EQ(install_hook(target + inside, counting_callback, 0, text), 2) << inside;
        EXPECT_EQ(text, "the target overlaps another hook's patch");
    }
    ASSERT_EQ(remove_hook(target, text), 0);

    // Not readable: reserved memory, and a function cut off by the end of its committed page.
    auto* region = static_cast<std::uint8_t*>(VirtualAlloc(nullptr, 0x20000, MEM_RESERVE, PAGE_NOACCESS));
    ASSERT_NE(region, nullptr);
    EXPECT_EQ(install_hook(region + 0x100, counting_callback, 0, text), 4);
    EXPECT_EQ(text, "the code at the target is not readable");
    ASSERT_NE(VirtualAlloc(region, 0x1000, MEM_COMMIT, PAGE_EXECUTE_READWRITE), nullptr);
    // Three bytes are left in the committed page, and a patch needs five. The nops can be decoded,
    // so the refusal comes from the missing bytes behind them.
    std::memset(region + 0xFFD, 0x90, 3);
    EXPECT_EQ(install_hook(region + 0xFFD, counting_callback, 0, text), 4);
    EXPECT_EQ(text, "the code at the target is not readable");
    // Execute-only code cannot be read either.
    DWORD old = 0;
    std::memcpy(region, "\x48\x89\x5C\x24\x08\xC3", 6);
    ASSERT_TRUE(VirtualProtect(region, 0x1000, PAGE_EXECUTE, &old));
    EXPECT_EQ(install_hook(region, counting_callback, 0, text), 4);
    EXPECT_EQ(registry_size(), 0u);
}

// --- what may be hooked -------------------------------------------------------------------

std::uint64_t module_global = 24; // this program's .data
const std::uint64_t module_constant = 24; // .rdata

// Memory that is readable but not executable is data: nothing is written there.
TEST_F(HookInstall, DataIsNotCode) {
    auto heap_value = std::make_unique<std::uint64_t>(24);
    volatile std::uint64_t stack_value = 24;
    auto* data_page = static_cast<std::uint64_t*>(VirtualAlloc(nullptr, 0x1000, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    ASSERT_NE(data_page, nullptr);
    *data_page = 24;
    // Writable at first so that the value can be stored, and made read-only afterwards.
    auto* read_only = static_cast<std::uint64_t*>(VirtualAlloc(nullptr, 0x1000, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    ASSERT_NE(read_only, nullptr);
    *read_only = 24;
    DWORD old = 0;
    ASSERT_TRUE(VirtualProtect(read_only, 0x1000, PAGE_READONLY, &old));
    struct data_case {
        const char* name;
        // volatile makes the check after the refusal read the memory again, instead of using the
        // value known from the initialisation.
        const volatile std::uint64_t* value;
    };
    const data_case cases[] = {
        {"heap", heap_value.get()},
        {"stack", &stack_value},
        {"module global", &module_global},
        {"module constant", &module_constant},
        {"read-write page", data_page},
        {"read-only page", read_only},
    };
    std::atomic<int> calls{0};
    for (const data_case& c : cases) {
        SCOPED_TRACE(c.name);
        void* target = const_cast<std::uint64_t*>(c.value);
        std::string text;
        EXPECT_EQ(install_hook(target, counting_callback, as_user_data(calls), text), tw::mod::hook_not_readable);
        EXPECT_EQ(text, "the target is not code");
        // The public entry point is tried as well, since it places a hook on its first callback
        // and has to refuse with the same code and text.
        EXPECT_EQ(tw::mod::add_hook_callback(target, counting_callback, as_user_data(calls), text),
                  tw::mod::hook_not_readable);
        EXPECT_EQ(text, "the target is not code");
        EXPECT_EQ(*c.value, 24u) << "the value was overwritten";
        EXPECT_EQ(registry_size(), 0u);
    }
    // The last bytes of a code page, followed by a data page: the patch's bytes must all be code.
    auto* pair = static_cast<std::uint8_t*>(VirtualAlloc(nullptr, 0x2000, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    ASSERT_NE(pair, nullptr);
    // The patch at 0xFFE would have two bytes in the executable page and three in the data page.
    // All of them are readable and decode as nops, so the page protection alone is the ground for
    // the refusal.
    std::memset(pair, 0x90, 0x2000);
    ASSERT_TRUE(VirtualProtect(pair, 0x1000, PAGE_EXECUTE_READ, &old));
    std::string text;
    EXPECT_EQ(install_hook(pair + 0xFFE, counting_callback, 0, text), tw::mod::hook_not_readable);
    EXPECT_EQ(text, "the target is not code");
    EXPECT_EQ(std::memcmp(pair + 0xFFE, "\x90\x90\x90\x90\x90", 5), 0);
    VirtualFree(pair, 0, MEM_RELEASE);
    VirtualFree(read_only, 0, MEM_RELEASE);
    VirtualFree(data_page, 0, MEM_RELEASE);
    EXPECT_EQ(calls.load(), 0);
}

// winpthreads' spin lock, as linked into this program (and into every module): its wait loop
// jumps back to its second instruction, inside the first five bytes.
TEST_F(HookInstall, SpinLockOfWinpthreadsIsRefused) {
    auto* target = reinterpret_cast<std::uint8_t*>(reinterpret_cast<void*>(&pthread_spin_lock));
    // FF 25 is an indirect jump through an import slot. Such a thunk has no wait loop, so the test
    // would examine the wrong code.
    ASSERT_FALSE(target[0] == 0xFF && target[1] == 0x25) << "an import thunk, not the linked function";
    std::uint8_t before[64];
    std::memcpy(before, target, sizeof before);
    std::atomic<int> calls{0};
    std::string text;
    EXPECT_EQ(install_hook(target, counting_callback, as_user_data(calls), text), tw::mod::hook_not_relocatable);
    EXPECT_EQ(text, "a branch in the function leads into the patched bytes");
    EXPECT_EQ(std::memcmp(target, before, sizeof before), 0);
    EXPECT_EQ(registry_size(), 0u);
    // And it still locks and unlocks.
    pthread_spinlock_t lock;
    ASSERT_EQ(pthread_spin_init(&lock, PTHREAD_PROCESS_PRIVATE), 0);
    EXPECT_EQ(pthread_spin_lock(&lock), 0);
    // trylock reports the held lock at once, where a second pthread_spin_lock would spin forever
    // on this single thread.
    EXPECT_EQ(pthread_spin_trylock(&lock), EBUSY);
    EXPECT_EQ(pthread_spin_unlock(&lock), 0);
    EXPECT_EQ(pthread_spin_destroy(&lock), 0);
    EXPECT_EQ(calls.load(), 0);
}

// Functions whose first bytes are reached again from later in their body.
struct branch_back_case {
    const char* name;
    std::vector<std::uint8_t> code;
};

// In all four rows the closing branch goes back to offset 2 or 3. With a hook placed, that would
// be the middle of the jump's displacement: the first pass would work and the second would run
// garbage. In the first row the jnz ends at 9 and goes back 7, to 2.
const branch_back_case branches_back[] = {
    // xor eax,eax | inc eax; dec rdx; jnz -> inc (offset 2) | ret: counts rdx
    {"jnz rel8 to the second instruction", {0x31, 0xC0, 0xFF, 0xC0, 0x48, 0xFF, 0xCA, 0x75, 0xF9, 0xC3}},
    // the same with jnz rel32
    {"jnz rel32 to the second instruction", {0x31, 0xC0, 0xFF, 0xC0, 0x48, 0xFF, 0xCA, 0x0F, 0x85, 0xF5, 0xFF, 0xFF, 0xFF, 0xC3}},
    // strlen: mov rax,rcx | cmp byte [rax],0; je end; inc rax; jmp -> cmp (offset 3); end: sub rax,rcx; ret
    {"strlen-like loop", {0x48, 0x89, 0xC8, 0x80, 0x38, 0x00, 0x74, 0x05, 0x48, 0xFF, 0xC0, 0xEB, 0xF6, 0x48, 0x29, 0xC8, 0xC3}},
    // xor eax,eax | inc eax; nop; loop -> inc (offset 2) | ret: counts rcx
    {"loop to the second instruction", {0x31, 0xC0, 0xFF, 0xC0, 0x90, 0xE2, 0xFB, 0xC3}},
};

TEST_F(HookInstall, BranchBackIntoThePatchedBytesIsRefused) {
    std::size_t offset = 0x1200;
    for (const branch_back_case& c : branches_back) {
        SCOPED_TRACE(c.name);
        std::uint8_t* target = page().put(offset, c.code);
        // The step of 0x40 fixes where the rows lie, from 0x1200 to 0x12C0. The calls after the
        // loop use these addresses, so a row added or moved needs them adjusted.
        offset += 0x40;
        std::atomic<int> calls{0};
        std::string text;
        EXPECT_EQ(install_hook(target, counting_callback, as_user_data(calls), text), tw::mod::hook_not_relocatable);
        EXPECT_EQ(text, "a branch in the function leads into the patched bytes");
        EXPECT_EQ(std::memcmp(target, c.code.data(), c.code.size()), 0);
        EXPECT_EQ(registry_size(), 0u);
    }
    // They run as before: the counting loops count, strlen measures.
    const char word[] = "tidewright";
    EXPECT_EQ(reinterpret_cast<function2>(page().at(0x1200))(0, 7), 7u);
    EXPECT_EQ(reinterpret_cast<function2>(page().at(0x1240))(0, 9), 9u);
    EXPECT_EQ(reinterpret_cast<std::uint64_t (*)(const char*)>(page().at(0x1280))(word), 10u);
    EXPECT_EQ(reinterpret_cast<std::uint64_t (*)(std::uint64_t)>(page().at(0x12C0))(5), 5u);
}

// After a ret, nops are padding only up to where a function may start (the next 16-byte
// boundary, with no unwind table to say more): nops before that may be the next function's own
// first bytes (a hot-patch entry).
struct after_ret_case {
    const char* name;
    std::vector<std::uint8_t> after; // the bytes after the ret, the next function among them
    std::size_t next_at;             // where the next function starts in after
    bool hookable;
};

const after_ret_case after_ret[] = {
    {"66 90: a hot-patch entry", {0x66, 0x90, 0x48, 0x8D, 0x04, 0x11, 0xC3}, 0, false},
    {"90 90", {0x90, 0x90, 0x48, 0x8D, 0x04, 0x11, 0xC3}, 0, false},
    {"int3 padding", {0xCC, 0xCC, 0xCC, 0xCC, 0x48, 0x8D, 0x04, 0x11, 0xC3}, 4, true},
    {"cs nop word up to the 16-byte boundary",
     {0x66, 0x2E, 0x0F, 0x1F, 0x84, 0x00, 0x00, 0x00, 0x00, 0x00, 0x48, 0x8D, 0x04, 0x11, 0xC3}, 10, true},
};

TEST_F(HookInstall, NopsAfterARetArePaddingOnlyUpToAFunctionStart) {
    std::size_t offset = 0x1400;
    for (const after_ret_case& c : after_ret) {
        SCOPED_TRACE(c.name);
        // mov eax,0x2a; ret -- hooked at the ret
        std::vector<std::uint8_t> code{0xB8, 0x2A, 0x00, 0x00, 0x00, 0xC3};
        code.insert(code.end(), c.after.begin(), c.after.end());
        std::uint8_t* function = page().put(offset, code);
        offset += 0x40;
        std::uint8_t* ret = function + 5;
        const auto next = reinterpret_cast<function2>(ret + 1 + c.next_at);
        std::atomic<int> calls{0};
        std::string text;
        const std::int32_t result = install_hook(ret, counting_callback, as_user_data(calls), text);
        if (c.hookable) {
            ASSERT_EQ(result, 0) << text;
            EXPECT_EQ(reinterpret_cast<function2>(function)(0, 0), 42u);
            EXPECT_EQ(calls.load(), 1);
        } else {
            EXPECT_EQ(result, tw::mod::hook_not_relocatable);
            EXPECT_EQ(text, "the function ends before the patch would");
            EXPECT_EQ(std::memcmp(function, code.data(), code.size()), 0) << "the next function was overwritten";
        }
        EXPECT_EQ(next(2, 3), 5u) << "the next function no longer runs";
        EXPECT_EQ(reinterpret_cast<function2>(function)(0, 0), 42u);
        if (c.hookable) {
            ASSERT_EQ(remove_hook(ret, text), 0) << text;
        }
        EXPECT_EQ(std::memcmp(function, code.data(), code.size()), 0);
    }
}

// A call as the last displaced instruction: the callee sees the game's own return address and
// returns straight into the game.
struct displaced_call_case {
    const char* name;
    std::size_t offset;
    std::vector<std::uint8_t> (*code)(std::uint8_t* at);
    std::size_t return_offset; // what the function returns: its own address plus this
};

// Called with nothing pushed in between, [rsp] is the return address of the call itself, so the
// helper reports where its caller would go on.
constexpr std::size_t return_address_helper = 0x3D00; // mov rax,[rsp]; ret
constexpr std::size_t helper_slot = 0x3D40;           // holds the helper's address

// A call $+5 pushes the address behind itself and goes on there, so the pop rax yields the
// function's address plus 5. The other rows ask the helper for the same thing, and their
// return_offset is the end of the displaced call: 1 + 5 for push and call, 4 + 6 for sub and the
// call through the slot.
const displaced_call_case displaced_calls[] = {
    {"call $+5; pop rax; ret", 0x1500,
     [](std::uint8_t*) { return std::vector<std::uint8_t>{0xE8, 0x00, 0x00, 0x00, 0x00, 0x58, 0xC3}; }, 5},
    {"call $+5; pop rax; ret (straddling a word)", 0x1546,
     [](std::uint8_t*) { return std::vector<std::uint8_t>{0xE8, 0x00, 0x00, 0x00, 0x00, 0x58, 0xC3}; }, 5},
    {"push rbx; call rel32 to a return-address reader; pop rbx; ret", 0x1580,
     [](std::uint8_t* at) {
         std::vector<std::uint8_t> code{0x53, 0xE8};
         append(code, rel32(at, 6, page().at(return_address_helper)));
         append(code, {0x5B, 0xC3});
         return code;
     },
     6},
    {"sub rsp,0x28; call [rip+slot]; add rsp,0x28; ret", 0x15C0,
     [](std::uint8_t* at) {
         std::vector<std::uint8_t> code{0x48, 0x83, 0xEC, 0x28, 0xFF, 0x15};
         append(code, rel32(at, 10, page().at(helper_slot)));
         append(code, {0x48, 0x83, 0xC4, 0x28, 0xC3});
         return code;
     },
     10},
    {"push rbx; nop x3; call rax; pop rbx; ret", 0x1600,
     [](std::uint8_t*) { return std::vector<std::uint8_t>{0x53, 0x90, 0x90, 0x90, 0xFF, 0xD0, 0x5B, 0xC3}; }, 6},
};

TEST_F(HookInstall, DisplacedCallSeesTheGamesReturnAddress) {
    page().put(return_address_helper, {0x48, 0x8B, 0x04, 0x24, 0xC3});
    std::vector<std::uint8_t> slot;
    // The indirect call reads its destination from this slot, so it holds the helper's absolute
    // address, not a displacement.
    append(slot, reinterpret_cast<std::uint64_t>(page().at(return_address_helper)));
    page().put(helper_slot, slot);
    for (const displaced_call_case& c : displaced_calls) {
        SCOPED_TRACE(c.name);
        std::uint8_t* target = page().at(c.offset);
        const std::vector<std::uint8_t> code = c.code(target);
        page().put(c.offset, code);
        const auto expected = reinterpret_cast<std::uint64_t>(target) + c.return_offset;
        // Enters the function through asm because a call through a function pointer gives no
        // control over rax. In the last row the value must also survive the hook and its callback,
        // since the displaced call rax uses it.
        const auto run = [&] {
            std::uint64_t result;
            // rax holds the helper for "call rax"; the others overwrite it.
            asm volatile("call *%2"
                         : "=a"(result)
                         : "a"(page().at(return_address_helper)), "r"(target)
                         : "rcx", "rdx", "r8", "r9", "r10", "r11", "memory", "cc");
            return result;
        };
        ASSERT_EQ(run(), expected) << "unhooked";
        std::atomic<int> calls{0};
        std::string text;
        ASSERT_EQ(install_hook(target, counting_callback, as_user_data(calls), text), 0) << text;
        // A call made straight from the stub would push an address inside the stub, and the result
        // would not be target plus return_offset.
        EXPECT_EQ(run(), expected) << "the callee saw a return address in the stub";
        EXPECT_EQ(run(), expected);
        EXPECT_EQ(calls.load(), 2);
        ASSERT_EQ(remove_hook(target, text), 0) << text;
        EXPECT_EQ(std::memcmp(target, code.data(), code.size()), 0);
        EXPECT_EQ(run(), expected);
        EXPECT_EQ(calls.load(), 2);
    }
}

// A target in the middle of a function whose unwind table says where it starts: a branch
// from before the target into the patched bytes refuses it too.
TEST_F(HookInstall, BranchFromBeforeTheTargetIsSeenWhenTheFunctionIsKnown) {
    //  0: 31 c0     xor eax,eax
    //  2: 90 90 90  nop x3
    //  5: eb 04     jmp 11: into the target's displaced bytes
    //  7: 48 89 c8  mov rax,rcx   <- the target; the patch displaces it, the nop and the inc
    // 10: 90        nop
    // 11: ff c0     inc eax
    // 13: c3        ret
    constexpr std::size_t at = 0x1700;
    const std::vector<std::uint8_t> code{0x31, 0xC0, 0x90, 0x90, 0x90, 0xEB, 0x04, 0x48,
                                         0x89, 0xC8, 0x90, 0xFF, 0xC0, 0xC3};
    std::uint8_t* function = page().put(at, code);
    std::uint8_t* target = function + 7;
    EXPECT_EQ(function_start(target), 0u) << "no table covers the page yet";
    // Unknown where the function starts, the code from the target on shows no such branch.
    std::string text;
    ASSERT_EQ(install_hook(target, counting_callback, 0, text), 0) << text;
    ASSERT_EQ(remove_hook(target, text), 0) << text;
    EXPECT_EQ(std::memcmp(function, code.data(), code.size()), 0);

    // The table the compiler would have written.
    auto table = std::make_unique<page_function_table>(at, code.size(), 0x1780);
    ASSERT_TRUE(table->added());
    EXPECT_EQ(function_start(target), reinterpret_cast<std::uintptr_t>(function));
    // The jmp at offset 5 ends at 7 and leads to 11, the last of the five bytes from 7 to 11 that
    // the patch would take. With the table the search starts at offset 0 and meets this jump; the
    // placement above, which started at the target, could not see it.
    EXPECT_EQ(install_hook(target, counting_callback, 0, text), tw::mod::hook_not_relocatable);
    EXPECT_EQ(text, "a branch in the function leads into the patched bytes");
    EXPECT_EQ(std::memcmp(function, code.data(), code.size()), 0);
    EXPECT_EQ(reinterpret_cast<function2>(function)(0, 0), 1u);
    // The function's own start stays hookable: a jump to it is no jump into its patch.
    std::atomic<int> calls{0};
    ASSERT_EQ(install_hook(function, counting_callback, as_user_data(calls), text), 0) << text;
    // Here the patch takes offsets 0 to 4, and the jmp from 5 to 11 stays clear of it.
    EXPECT_EQ(reinterpret_cast<function2>(function)(0, 0), 1u);
    EXPECT_EQ(calls.load(), 1);
    ASSERT_EQ(remove_hook(function, text), 0) << text;
    table.reset();

    // This program's own compiled functions carry their tables.
    const auto decode = reinterpret_cast<std::uintptr_t>(&decode_x64);
    // An address inside a function leads back to its first byte. For null and for data there is no
    // table entry, and the answer is 0, which callers must read as an unknown start.
    EXPECT_EQ(function_start(reinterpret_cast<const void*>(decode + 3)), decode);
    EXPECT_EQ(function_start(nullptr), 0u);
    EXPECT_EQ(function_start(&module_global), 0u);
}

// A target inside an instruction of a function whose unwind table says where it starts is
// refused, and the bytes stay; the instructions' own first bytes are hooked as usual.
TEST_F(HookInstall, TargetInsideAnInstructionIsRefusedWhenTheFunctionIsKnown) {
    //  0: 55           push rbp
    //  1: 48 89 e5     mov rbp,rsp
    //  4: 48 83 ec 20  sub rsp,0x20
    //  8: 48 8d 04 11  lea rax,[rcx+rdx]
    // 12: 48 83 c4 20  add rsp,0x20
    // 16: 5d           pop rbp
    // 17: c3           ret
    constexpr std::size_t at = 0x1800;
    const std::vector<std::uint8_t> code{0x55, 0x48, 0x89, 0xE5, 0x48, 0x83, 0xEC, 0x20, 0x48,
                                         0x8D, 0x04, 0x11, 0x48, 0x83, 0xC4, 0x20, 0x5D, 0xC3};
    std::uint8_t* function = page().put(at, code);
    const page_function_table table(at, code.size(), 0x1880);
    ASSERT_TRUE(table.added());
    std::string text;
    // Offsets 2 and 3 lie in the mov, 5 and 7 in the sub, 9 in the lea. Decoding from the known
    // start gives the boundaries 0, 1, 4, 8, 12, 16 and 17, and none of these offsets is among
    // them.
    for (const std::size_t inside : {2, 3, 5, 7, 9}) {
        SCOPED_TRACE(inside);
        EXPECT_EQ(tw::mod::add_hook_callback(function + inside, counting_callback, 0, text), tw::mod::hook_refused);
        EXPECT_EQ(text, "the target is not the start of an instruction");
        EXPECT_EQ(std::memcmp(function, code.data(), code.size()), 0);
        EXPECT_EQ(registry_size(), 0u);
    }
    EXPECT_EQ(reinterpret_cast<function2>(function)(4, 5), 9u);
    // The real boundaries, tried one at a time: patches at 1 and 4 would overlap each other, so
    // each hook is removed before the next is placed.
    for (const std::size_t start : {1, 4, 8}) {
        SCOPED_TRACE(start);
        std::atomic<int> calls{0};
        ASSERT_EQ(tw::mod::add_hook_callback(function + start, counting_callback, as_user_data(calls), text), 0) << text;
        EXPECT_EQ(reinterpret_cast<function2>(function)(4, 5), 9u);
        EXPECT_EQ(calls.load(), 1);
        ASSERT_EQ(tw::mod::remove_hook(function + start, text), 0) << text;
        EXPECT_EQ(std::memcmp(function, code.data(), code.size()), 0);
    }
}

TEST_F(HookInstall, CallInTheMiddleOfThePatchIsRefused) {
    // call rax; nop x3; ret: the call would return into the patched bytes.
    const std::vector<std::uint8_t> code{0xFF, 0xD0, 0x90, 0x90, 0x90, 0xC3};
    std::uint8_t* target = page().put(0x1640, code);
    std::string text;
    EXPECT_EQ(install_hook(target, counting_callback, 0, text), tw::mod::hook_not_relocatable);
    EXPECT_EQ(text, "a displaced call would return into the patched bytes");
    EXPECT_EQ(std::memcmp(target, code.data(), code.size()), 0);
    // sub rsp,0x28; call [rsp+0x30]: after a pushed return address the operand would move.
    const std::vector<std::uint8_t> through_stack{0x48, 0x83, 0xEC, 0x28, 0xFF, 0x54, 0x24, 0x30, 0xC3};
    target = page().put(0x1680, through_stack);
    EXPECT_EQ(install_hook(target, counting_callback, 0, text), tw::mod::hook_not_relocatable);
    EXPECT_EQ(text, "a displaced call takes its destination from the stack");
    EXPECT_EQ(std::memcmp(target, through_stack.data(), through_stack.size()), 0);
    EXPECT_EQ(registry_size(), 0u);
}

TEST_F(HookInstall, ReadOnlyCodeKeepsItsProtection) {
    code_page rx(PAGE_EXECUTE_READ, 0x1000);
    std::uint8_t* target = rx.put(0x20, {0x48, 0x89, 0x5C, 0x24, 0x08, 0x48, 0x8D, 0x04, 0x11, 0xC3});
    // Asks the system anew on each call, so the checks show the protection as it is after the
    // placement and after the removal.
    const auto protection = [&] {
        MEMORY_BASIC_INFORMATION info{};
        VirtualQuery(target, &info, sizeof info);
        return info.Protect;
    };
    ASSERT_EQ(protection(), static_cast<DWORD>(PAGE_EXECUTE_READ));
    std::atomic<int> calls{0};
    std::string text;
    ASSERT_EQ(install_hook(target, counting_callback, as_user_data(calls), text), 0) << text;
    // The page cannot be written as it stands, so a placement has to open it for the write.
    // Afterwards the protection must be the old one, not one that leaves the code writable.
    EXPECT_EQ(protection(), static_cast<DWORD>(PAGE_EXECUTE_READ));
    EXPECT_EQ(reinterpret_cast<function2>(target)(4, 5), 9u);
    EXPECT_EQ(calls.load(), 1);
    ASSERT_EQ(remove_hook(target, text), 0);
    EXPECT_EQ(protection(), static_cast<DWORD>(PAGE_EXECUTE_READ));
    EXPECT_EQ(std::memcmp(target, "\x48\x89\x5C\x24\x08", 5), 0);
}

TEST_F(HookInstall, CompiledFunctionOfThisProgram) {
    // A function as the compiler made it, not hand-written bytes.
    struct local {
        // A second copy of the arithmetic that is never hooked, to compute the expected values:
        // reference(2, 3) is 22304 and reference(5, 3) is 54203.
        static constexpr std::uint64_t reference(std::uint64_t a, std::uint64_t b) {
            std::uint64_t x = a * 31 + b;
            for (int i = 0; i < 3; ++i) x = x * 7 + i;
            return x;
        }
        // noinline keeps a real function with an entry to hook, and the volatile local keeps its
        // loop from being folded into a constant.
        __attribute__((noinline)) static std::uint64_t mix(std::uint64_t a, std::uint64_t b) {
            volatile std::uint64_t x = a * 31 + b;
            for (int i = 0; i < 3; ++i) x = x * 7 + i;
            return x;
        }
    };
    // The pointer is volatile so that each call reads it and goes to the hooked address, instead
    // of being resolved when the test is compiled.
    std::uint64_t (*volatile mix)(std::uint64_t, std::uint64_t) = &local::mix;
    ASSERT_EQ(mix(2, 3), local::reference(2, 3));
    void* target = reinterpret_cast<void*>(mix);
    std::uint8_t before[16];
    std::memcpy(before, target, sizeof before);
    std::string text;
    ASSERT_EQ(install_hook(target, [](hook_context* c, std::uintptr_t) { c->rcx = 5; }, 0, text), 0) << text;
    // The caller passes 2, and the callback puts 5 into rcx at the entry. The compiled code then
    // works with 5 throughout, which the unhooked reference confirms.
    EXPECT_EQ(mix(2, 3), local::reference(5, 3));
    ASSERT_EQ(remove_hook(target, text), 0);
    EXPECT_EQ(std::memcmp(target, before, sizeof before), 0);
    EXPECT_EQ(mix(2, 3), local::reference(2, 3));
}

} // namespace
