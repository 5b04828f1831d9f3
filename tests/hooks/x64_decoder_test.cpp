#include "runtime/hooks/x64/x64_decoder.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using tw::hooks::branch_kind;
using tw::hooks::decode_x64;
using tw::hooks::x64_instruction;

// Reads two digits at a time and skips spaces between pairs, so "48 89 e5" and "4889e5" give the
// same three bytes. The corpus needs the second form, since its hex is read as one
// whitespace-delimited field. A digit left alone at the end is dropped, and text that is not hex
// makes std::stoul throw.
std::vector<std::uint8_t> bytes_of(const std::string& hex) {
    std::vector<std::uint8_t> out;
    // Comparing i + 1 keeps a full pair in range and, with an unsigned size, also ends at once for
    // empty text, where size() - 1 would wrap.
    for (std::size_t i = 0; i + 1 < hex.size();) {
        if (hex[i] == ' ') { ++i; continue; }
        out.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
        i += 2;
    }
    return out;
}

// One row of the table: the encoding and what decoding it must report. The text only labels
// failures.
struct known_case {
    const char* text;
    const char* hex;
    int length;
    // Index of the 32-bit RIP-relative displacement within the instruction, or 0 if there is none.
    // Zero is free for that because an opcode and a ModRM byte come first: in f3 0f 10 05 00 01 00
    // 00 the displacement starts at 4.
    int rip_disp_offset;
    // Covers branches with a relative displacement only. Indirect ones such as ff 25 and ff d0 are
    // expected as none.
    branch_kind branch;
};

// Lengths as the processor decodes them (cross-checked with objdump).
const known_case known[] = {
    {"push rbp", "55", 1, 0, branch_kind::none},
    {"push r12", "41 54", 2, 0, branch_kind::none},
    {"mov rbp,rsp", "48 89 e5", 3, 0, branch_kind::none},
    {"sub rsp,0x28", "48 83 ec 28", 4, 0, branch_kind::none},
    {"sub rsp,0x1000", "48 81 ec 00 10 00 00", 7, 0, branch_kind::none},
    {"mov [rsp+8],rbx", "48 89 5c 24 08", 5, 0, branch_kind::none},
    {"mov [rsp+0x10],rsi", "48 89 74 24 10", 5, 0, branch_kind::none},
    {"mov [rsp+0x200],rdi", "48 89 bc 24 00 02 00 00", 8, 0, branch_kind::none},
    {"lea rax,[rip+x]", "48 8d 05 10 20 30 00", 7, 3, branch_kind::none},
    {"mov rax,[rip+x]", "48 8b 05 f0 ff ff ff", 7, 3, branch_kind::none},
    {"cmp byte [rip+x],0", "80 3d 44 33 22 11 00", 7, 2, branch_kind::none},
    {"mov dword [rip+x],imm32", "c7 05 01 00 00 00 78 56 34 12", 10, 2, branch_kind::none},
    {"movaps [rsp+0x20],xmm6", "0f 29 74 24 20", 5, 0, branch_kind::none},
    {"movss xmm0,[rip+x]", "f3 0f 10 05 00 01 00 00", 8, 4, branch_kind::none},
    {"xor eax,eax", "31 c0", 2, 0, branch_kind::none},
    {"test ecx,ecx", "85 c9", 2, 0, branch_kind::none},
    {"mov eax,imm32", "b8 01 00 00 00", 5, 0, branch_kind::none},
    {"mov rax,imm64", "48 b8 88 77 66 55 44 33 22 11", 10, 0, branch_kind::none},
    {"mov ax,imm16", "66 b8 34 12", 4, 0, branch_kind::none},
    {"add ax,imm16", "66 05 34 12", 4, 0, branch_kind::none},
    {"add rax,imm32", "48 05 78 56 34 12", 6, 0, branch_kind::none},
    {"test byte [rcx],1", "f6 01 01", 3, 0, branch_kind::none},
    {"test dword [rcx],imm32", "f7 01 00 00 01 00", 6, 0, branch_kind::none},
    {"neg rax", "48 f7 d8", 3, 0, branch_kind::none},
    {"mov r8,[rsp+rcx*8+0x30]", "4c 8b 44 cc 30", 5, 0, branch_kind::none},
    {"mov eax,[rbp+0]", "8b 45 00", 3, 0, branch_kind::none},
    {"mov eax,[disp32] via SIB", "8b 04 25 00 10 00 00", 7, 0, branch_kind::none},
    {"mov eax,[r13+0]", "41 8b 45 00", 4, 0, branch_kind::none},
    {"mov eax,[r12]", "41 8b 04 24", 4, 0, branch_kind::none},
    {"movzx eax,byte [rcx]", "0f b6 01", 3, 0, branch_kind::none},
    {"cmovne eax,ecx", "0f 45 c1", 3, 0, branch_kind::none},
    {"imul eax,ecx,0x64", "6b c1 64", 3, 0, branch_kind::none},
    {"imul eax,ecx,0x1000", "69 c1 00 10 00 00", 6, 0, branch_kind::none},
    {"shl rax,4", "48 c1 e0 04", 4, 0, branch_kind::none},
    {"endbr64", "f3 0f 1e fa", 4, 0, branch_kind::none},
    {"nop dword [rax+rax+0]", "0f 1f 44 00 00", 5, 0, branch_kind::none},
    {"nop word cs:[rax+rax+0]", "66 2e 0f 1f 84 00 00 00 00 00", 10, 0, branch_kind::none},
    {"lock cmpxchg [rcx],edx", "f0 0f b1 11", 4, 0, branch_kind::none},
    {"mov rax,gs:[0x30]", "65 48 8b 04 25 30 00 00 00", 9, 0, branch_kind::none},
    {"pshufd xmm0,xmm1,0x1b", "66 0f 70 c1 1b", 5, 0, branch_kind::none},
    {"pshufb xmm0,xmm1", "66 0f 38 00 c1", 5, 0, branch_kind::none},
    {"palignr xmm0,xmm1,4", "66 0f 3a 0f c1 04", 6, 0, branch_kind::none},
    {"enter 0x20,0", "c8 20 00 00", 4, 0, branch_kind::none},
    {"push imm32", "68 00 10 00 00", 5, 0, branch_kind::none},
    {"push imm8", "6a 01", 2, 0, branch_kind::none},
    {"bswap eax", "0f c8", 2, 0, branch_kind::none},
    {"ret", "c3", 1, 0, branch_kind::none},
    {"ret 8", "c2 08 00", 3, 0, branch_kind::none},
    {"jmp [rip+x]", "ff 25 00 10 00 00", 6, 2, branch_kind::none},
    {"call [rip+x]", "ff 15 00 10 00 00", 6, 2, branch_kind::none},
    {"call rax", "ff d0", 2, 0, branch_kind::none},
    {"jmp rel8", "eb 10", 2, 0, branch_kind::jmp_rel8},
    {"jmp rel32", "e9 00 01 00 00", 5, 0, branch_kind::jmp_rel32},
    {"call rel32", "e8 f0 ff ff ff", 5, 0, branch_kind::call_rel32},
    {"je rel8", "74 05", 2, 0, branch_kind::jcc_rel8},
    {"jne rel32", "0f 85 00 02 00 00", 6, 0, branch_kind::jcc_rel32},
    {"bnd jmp rel32 (hint prefix)", "f2 e9 00 01 00 00", 6, 0, branch_kind::jmp_rel32},
    {"loop rel8", "e2 fe", 2, 0, branch_kind::loop_rel8},
    {"loope rel8", "e1 10", 2, 0, branch_kind::loop_rel8},
    {"loopne rel8", "e0 f0", 2, 0, branch_kind::loop_rel8},
    {"jrcxz rel8", "e3 10", 2, 0, branch_kind::loop_rel8},
    {"jecxz rel8", "67 e3 10", 3, 0, branch_kind::loop_rel8},
};

// Which operands a pushed return address would move: rsp itself or memory based on rsp
// (r12 with REX.B is not rsp; a SIB without base is not either).
TEST(X64Decoder, StackOperandsAndTheModrmByteAreReported) {
    struct stack_case {
        const char* hex;
        bool stack_operand;
        // Zero stands for no ModRM byte, as an opcode always precedes one. A REX prefix shifts it
        // from 1 to 2.
        int modrm_offset;
    };
    // The rows differ by single bits of ModRM, SIB and REX. In ff 14 24 the ModRM's low bits (4)
    // ask for a SIB, and SIB 24 has base 4, rsp. With 41 in front, base 4 becomes 12, r12. SIB 25
    // has base 5, which with mod 0 means a plain disp32. SIB e1 has index 4 (none) and base 1,
    // rcx.
    const stack_case cases[] = {
        {"ff d4", true, 1},                 // call rsp
        {"ff 54 24 08", true, 1},           // call [rsp+8]
        {"ff 14 24", true, 1},              // call [rsp]
        {"ff 94 24 00 01 00 00", true, 1},  // call [rsp+0x100]
        {"41 ff 54 24 08", false, 2},       // call [r12+8]
        {"41 ff d4", false, 2},             // call r12
        {"ff 14 25 00 10 00 00", false, 1}, // call [0x1000]: SIB without base
        {"ff 15 00 10 00 00", false, 1},    // call [rip+x]
        {"ff 50 08", false, 1},             // call [rax+8]
        {"ff 14 cc", true, 1},              // call [rsp+rcx*8]
        {"ff 14 e1", false, 1},             // call [rcx]: SIB index 4 is "none", not rsp
        {"e8 00 00 00 00", false, 0},       // call rel32: no ModRM
    };
    for (const stack_case& c : cases) {
        const auto code = bytes_of(c.hex);
        x64_instruction ins;
        // No padding here: exactly the instruction's own bytes must be enough for the decoder.
        ASSERT_TRUE(decode_x64(code.data(), code.size(), ins)) << c.hex;
        // Holds for indirect calls too, although their branch kind is none, so code looking for
        // calls has to test is_call and not just branch.
        EXPECT_TRUE(ins.is_call) << c.hex;
        EXPECT_EQ(ins.stack_operand, c.stack_operand) << c.hex;
        EXPECT_EQ(ins.modrm_offset, c.modrm_offset) << c.hex;
    }
}

TEST(X64Decoder, KnownInstructionsHaveTheirLengthAndKind) {
    for (const known_case& c : known) {
        const auto code = bytes_of(c.hex);
        // Checks the table itself, so a mistyped hex string is reported here and not as a decoder
        // error.
        ASSERT_EQ(code.size(), static_cast<std::size_t>(c.length)) << c.text;
        x64_instruction ins;
        // Extra bytes after the instruction must not change its length.
        auto padded = code;
        padded.insert(padded.end(), 16, 0x90);
        ASSERT_TRUE(decode_x64(padded.data(), padded.size(), ins)) << c.text;
        EXPECT_EQ(ins.length, c.length) << c.text;
        EXPECT_EQ(ins.rip_disp_offset, c.rip_disp_offset) << c.text;
        EXPECT_EQ(ins.branch, c.branch) << c.text;
        // Cut one byte short, the same instruction is refused rather than misread.
        EXPECT_FALSE(decode_x64(code.data(), code.size() - 1, ins)) << c.text;
    }
}

// The same ins is reused for all the decodes, so flags left over from an earlier instruction would
// show: ends_flow is true after the jmp and must be false again after the call.
TEST(X64Decoder, BranchesReportDisplacementAndCondition) {
    x64_instruction ins;
    // The condition is the opcode's low four bits, C in 7c. The displacement fe is sign-extended
    // to -2, which with a length of 2 makes the branch target itself.
    const auto jcc8 = bytes_of("7c fe");
    ASSERT_TRUE(decode_x64(jcc8.data(), jcc8.size(), ins));
    EXPECT_EQ(ins.condition, 0xC);
    EXPECT_EQ(ins.displacement, -2);
    EXPECT_FALSE(ins.ends_flow);

    // For the two-byte form the condition comes from the second opcode byte, 3 in 83. The
    // little-endian bytes 00 00 00 80 are 0x80000000, the lowest displacement, and the jmp below
    // takes the highest.
    const auto jcc32 = bytes_of("0f 83 00 00 00 80");
    ASSERT_TRUE(decode_x64(jcc32.data(), jcc32.size(), ins));
    EXPECT_EQ(ins.condition, 0x3);
    EXPECT_EQ(ins.displacement, INT32_MIN);

    const auto jmp = bytes_of("e9 ff ff ff 7f");
    ASSERT_TRUE(decode_x64(jmp.data(), jmp.size(), ins));
    EXPECT_TRUE(ins.ends_flow);
    EXPECT_EQ(ins.displacement, INT32_MAX);

    const auto call = bytes_of("e8 00 00 00 00");
    ASSERT_TRUE(decode_x64(call.data(), call.size(), ins));
    EXPECT_TRUE(ins.is_call);
    // A call is expected to return, so the bytes after it still count as reachable code, unlike
    // those after a jmp.
    EXPECT_FALSE(ins.ends_flow);

    // Both indirect forms share opcode ff, and the middle three bits of ModRM tell them apart: d3
    // holds 2, a call, and e0 holds 4, a jmp.
    const auto indirect_call = bytes_of("41 ff d3"); // call r11
    ASSERT_TRUE(decode_x64(indirect_call.data(), indirect_call.size(), ins));
    EXPECT_TRUE(ins.is_call);
    const auto indirect_jmp = bytes_of("ff e0"); // jmp rax
    ASSERT_TRUE(decode_x64(indirect_jmp.data(), indirect_jmp.size(), ins));
    EXPECT_TRUE(ins.ends_flow);
}

TEST(X64Decoder, PaddingIsRecognised) {
    x64_instruction ins;
    for (const char* hex : {"90", "66 90", "0f 1f 00", "0f 1f 40 00", "66 2e 0f 1f 84 00 00 00 00 00"}) {
        const auto code = bytes_of(hex);
        ASSERT_TRUE(decode_x64(code.data(), code.size(), ins)) << hex;
        EXPECT_TRUE(ins.is_nop) << hex;
    }
    // REX.B extends the register encoded in opcode 90 from eax to r8d, so values really are
    // exchanged. The flag was true after the loop above, so this also shows that it is cleared.
    const auto xchg_r8 = bytes_of("41 90"); // xchg r8d,eax: not a nop
    ASSERT_TRUE(decode_x64(xchg_r8.data(), xchg_r8.size(), ins));
    EXPECT_FALSE(ins.is_nop);
    const auto int3 = bytes_of("cc");
    ASSERT_TRUE(decode_x64(int3.data(), int3.size(), ins));
    EXPECT_TRUE(ins.is_int3);
}

TEST(X64Decoder, UnknownOrUnsafeEncodingsAreRefused) {
    // Several rows lie next to accepted encodings: ff 18, ff 28 and ff f8 differ from a near call
    // or jmp only in ModRM's middle bits (3, 5 and 7), and 67 is accepted before e3 but not with a
    // RIP-relative operand.
    const char* refused[] = {
        "0f 0b",                // ud2
        "0f 05",                // syscall
        "cd 2e",                // int 0x2e
        "66 e2 fe",             // loop with a 16-bit operand size
        "c5 f8 77",             // vzeroupper (VEX)
        "c4 e2 79 18 05 00 00 00 00", // vbroadcastss (VEX)
        "62 f1 7c 48 28 c1",    // EVEX
        "ff 18",                // call far
        "ff 28",                // jmp far
        "ff f8",                // undefined group 5 member
        "8d c0",                // lea with a register operand
        "06",                   // push es: invalid in 64-bit mode
        "48 66 90",             // a legacy prefix after REX
        "67 8b 05 00 00 00 00", // EIP-relative
        "66 e8 00 00",          // call rel16
        "a1 00 00 00 00 00 00 00 00", // mov eax,moffs64
        "0f ff",                // ud0
        "f4",                   // hlt
    };
    for (const char* hex : refused) {
        const auto code = bytes_of(hex);
        // Padding makes sure the encoding itself is refused and not a short buffer. Read wrongly
        // as a rel32 call, 66 e8 00 00 would need six bytes: unpadded it would be refused for lack
        // of bytes and hide the mistake.
        auto padded = code;
        padded.insert(padded.end(), 16, 0x90);
        x64_instruction ins;
        EXPECT_FALSE(decode_x64(padded.data(), padded.size(), ins)) << hex;
    }
}

// Thousands of encodings as binutils decodes them: every instruction the decoder accepts must
// have objdump's length, and it may refuse only the families it deliberately does not know.
TEST(X64Decoder, AgreesWithObjdumpOnCompiledCode) {
    const char* source_dir = std::getenv("TW_SOURCE_DIR");
    // Has to come before the path is built, since a std::string must not be made from a null
    // pointer. An unset variable fails the test rather than skipping it.
    ASSERT_NE(source_dir, nullptr);
    std::ifstream corpus(std::string(source_dir) + "/tests/hooks/x64_lengths.txt");
    ASSERT_TRUE(corpus.is_open());
    // Compared with the first word after the length, so an instruction printed as "rep stos" is
    // looked up as "rep". Being listed only permits a refusal: if the decoder accepts such an
    // instruction, its length is still checked.
    const std::set<std::string> may_refuse = {"rep", "repz", "repnz", "movs", "stos", "stmxcsr",
                                              "ldmxcsr", "cld", "std", "fnclex", "fnstcw", "fldcw",
                                              "fxsave", "fxrstor", "hlt", "syscall", "ud2", "int3"};
    std::size_t accepted = 0, lines = 0;
    std::string line;
    while (std::getline(corpus, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        std::string hex, mnemonic;
        int length = 0;
        // The fields are hex without spaces, length and mnemonic, and the rest of the line is
        // ignored. If the length can't be read it is 0, and the size check below stops the test at
        // that line.
        fields >> hex >> length >> mnemonic;
        ++lines;
        auto code = bytes_of(hex);
        ASSERT_EQ(code.size(), static_cast<std::size_t>(length)) << line;
        code.insert(code.end(), 16, 0x90);
        x64_instruction ins;
        if (decode_x64(code.data(), code.size(), ins)) {
            ++accepted;
            EXPECT_EQ(ins.length, length) << line;
        } else {
            EXPECT_TRUE(may_refuse.count(mnemonic)) << "refused: " << line;
        }
    }
    // Without a minimum, an empty or truncated corpus would pass, as the loop would have little or
    // nothing to check.
    EXPECT_GT(lines, 4000u);
    // Allows at most 49 refusals in total, even of listed mnemonics: with 5000 lines, at least
    // 4951 must be accepted. This keeps a decoder that refuses too freely from passing.
    EXPECT_GT(accepted, lines - 50);
}

TEST(X64Decoder, BadInputIsRefused) {
    x64_instruction ins;
    EXPECT_FALSE(decode_x64(nullptr, 16, ins));
    const std::uint8_t one = 0x48;
    // The pointer is valid but the size is 0, so the size must be respected before the first byte
    // is read.
    EXPECT_FALSE(decode_x64(&one, 0, ins));
    EXPECT_FALSE(decode_x64(&one, 1, ins)); // a lone REX
    // Fifteen prefixes and an opcode: longer than any instruction may be.
    std::vector<std::uint8_t> long_one(15, 0x66);
    long_one.push_back(0x90);
    // All 16 bytes are in the buffer, so the refusal has to come from the 15-byte limit and not
    // from running out of input.
    EXPECT_FALSE(decode_x64(long_one.data(), long_one.size(), ins));
}

} // namespace
