// Signature texts to patterns, and patterns against memory.
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/game/byte_pattern.hpp"
#include "tests/game/digest_test_support.hpp"

// Checks that signature texts become a pattern of two parallel lists, the byte values and a mask
// holding 1 for a fixed byte and 0 for a wildcard, and that such a pattern is compared with memory
// at one address. The parsing tests pin the accepted spellings, the limit of 64 tokens and the
// role of the length argument. The matching tests build their patterns through the same parser, so
// a parser fault shows up there too. The function declared here is a fuzz entry point linked into
// this test, which feeds it random texts.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace tw::game {
namespace {

struct parse_case {
    std::string text;
    std::optional<std::vector<std::uint8_t>> bytes; // nothing: the text must fail
    std::vector<std::uint8_t> mask;
};

// Puts one space between tokens and none at the ends: tokens(3, "48") is "48 48 48".
std::string tokens(int count, const char* token) {
    std::string text;
    for (int i = 0; i < count; ++i) {
        text += (i == 0 ? "" : " ");
        text += token;
    }
    return text;
}

TEST(parse_pattern, table_of_texts) {
    const parse_case cases[] = {
        {"48 8B ?? C3", std::vector<std::uint8_t>{0x48, 0x8B, 0x00, 0xC3}, {1, 1, 0, 1}},
        {"488BC3", std::vector<std::uint8_t>{0x48, 0x8B, 0xC3}, {1, 1, 1}},
        {"48 8B C3", std::vector<std::uint8_t>{0x48, 0x8B, 0xC3}, {1, 1, 1}},
        {" 48\t8b ", std::vector<std::uint8_t>{0x48, 0x8B}, {1, 1}},
        {"? 48", std::vector<std::uint8_t>{0x00, 0x48}, {0, 1}},
        {"?48", std::vector<std::uint8_t>{0x00, 0x48}, {0, 1}},
        {"???", std::vector<std::uint8_t>{0x00, 0x00}, {0, 0}},
        {"??", std::vector<std::uint8_t>{0x00}, {0}},
        {"? ?", std::vector<std::uint8_t>{0x00, 0x00}, {0, 0}},
        {"aBcD\n\r\v\fEf", std::vector<std::uint8_t>{0xAB, 0xCD, 0xEF}, {1, 1, 1}},
        {"00ff", std::vector<std::uint8_t>{0x00, 0xFF}, {1, 1}},
        {"", std::nullopt, {}},
        {"   ", std::nullopt, {}},
        {"\t\n", std::nullopt, {}},
        {"4", std::nullopt, {}},
        {"48 8", std::nullopt, {}},
        {"4 8", std::nullopt, {}},
        {"4G", std::nullopt, {}},
        {"G4", std::nullopt, {}},
        {"48,8B", std::nullopt, {}},
        {"48 8B C3 x", std::nullopt, {}},
        {"0x48", std::nullopt, {}},
        {"48\xA0" "8B", std::nullopt, {}}, // a byte above 127 is no white space
        {tokens(65, "48"), std::nullopt, {}},
        {tokens(65, "??"), std::nullopt, {}},
        {tokens(64, "48") + " 4", std::nullopt, {}},
    };
    for (const auto& c : cases) {
        const auto pattern = parse_pattern(c.text);
        if (!c.bytes) {
            EXPECT_FALSE(pattern.has_value()) << "'" << c.text << "'";
            continue;
        }
        // This has to stop the test, as the lines below dereference the optional.
        ASSERT_TRUE(pattern.has_value()) << "'" << c.text << "'";
        EXPECT_EQ(pattern->bytes, *c.bytes) << "'" << c.text << "'";
        EXPECT_EQ(pattern->mask, c.mask) << "'" << c.text << "'";
    }
}

TEST(parse_pattern, sixty_four_tokens_parse_in_every_spelling) {
    // All of these sit exactly on the limit. The 128 letters make 64 bytes without any space, the
    // single "?" is the 64th token right behind a digit, and trailing white space adds no token.
    const std::string spellings[] = {tokens(64, "A5"), tokens(64, "??"), tokens(64, "a5"),
                                     std::string(128, 'f'), tokens(63, "48") + "?",
                                     tokens(64, "48") + " \t\n"};
    for (const auto& text : spellings) {
        const auto pattern = parse_pattern(text);
        ASSERT_TRUE(pattern.has_value()) << text;
        EXPECT_EQ(pattern->bytes.size(), 64u);
        EXPECT_EQ(pattern->mask.size(), 64u);
    }
}

TEST(parse_pattern, length_bounds_the_text) {
    const char text[] = "48 8B C3 ZZ";
    // Eight characters are "48 8B C3", so the bad "ZZ" behind them must not be looked at.
    const auto three = parse_pattern(text, 8);
    ASSERT_TRUE(three.has_value());
    EXPECT_EQ(three->bytes, (std::vector<std::uint8_t>{0x48, 0x8B, 0xC3}));
    // Cut inside a token: the partner digit lies beyond the length.
    EXPECT_FALSE(parse_pattern(text, 7).has_value());
    EXPECT_FALSE(parse_pattern(text, sizeof(text) - 1).has_value());
    EXPECT_FALSE(parse_pattern(text, 0).has_value());
    EXPECT_FALSE(parse_pattern(nullptr, 5).has_value());
    // A NUL inside the range is an ordinary bad character, not an end.
    EXPECT_FALSE(parse_pattern("48\0" "8B", 5).has_value());
}

TEST(parse_pattern, survives_random_texts) {
    // The fuzz entry point aborts on any broken invariant; here it runs on a fixed stream.
    std::mt19937 random(2024);
    // The question mark and the space stand twice, which doubles their share of the text.
    const char alphabet[] = "0123456789abcdefABCDEF??  \t\nGz,x\x80\xff";
    std::string text;
    for (int round = 0; round < 20000; ++round) {
        // Lengths run from 0 to 199. Sixty-four spaced two-character tokens take 191 characters,
        // so texts can fall on both sides of the limit.
        text.resize(random() % 200);
        for (char& c : text) {
            // The - 1 keeps the literal's closing NUL out of the draw.
            c = alphabet[random() % (sizeof(alphabet) - 1)];
        }
        EXPECT_EQ(LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(text.data()),
                                         text.size()),
                  0);
    }
}

// Throws on a bad text because ASSERT macros work only in functions returning void.
byte_pattern pattern_of(const char* text) {
    auto p = parse_pattern(text);
    if (!p) {
        throw std::runtime_error(std::string("bad test pattern ") + text);
    }
    return *p;
}

TEST(matches_at, compares_fixed_bytes_and_skips_wildcards) {
    const std::uint8_t code[] = {0x48, 0x8B, 0x05, 0xC3, 0x90};
    const auto pattern = pattern_of("48 8B ?? C3");
    EXPECT_TRUE(matches_at(pattern, code, sizeof(code)));
    EXPECT_TRUE(matches_at(pattern, code, 4));
    for (int value = 0; value < 256; ++value) {
        std::uint8_t copy[4] = {0x48, 0x8B, static_cast<std::uint8_t>(value), 0xC3};
        EXPECT_TRUE(matches_at(pattern, copy, 4)) << value;
    }
    // Index 2 is left out because it is the wildcard. Flipping the lowest bit, 0x48 to 0x49 for
    // instance, must be enough to spoil a match.
    for (int i : {0, 1, 3}) {
        std::uint8_t copy[4] = {0x48, 0x8B, 0x05, 0xC3};
        copy[i] ^= 0x01;
        EXPECT_FALSE(matches_at(pattern, copy, 4)) << "byte " << i << " differs";
    }
    EXPECT_TRUE(matches_at(pattern_of("??"), code, 1));
    EXPECT_FALSE(matches_at(pattern_of("8B"), code, sizeof(code))); // only at the address
    EXPECT_TRUE(matches_at(pattern_of("8B"), code + 1, 1));
}

TEST(matches_at, null_address_is_no_match) {
    // A lone wildcard has no value to compare, so only a check of the address itself can refuse
    // this.
    EXPECT_FALSE(matches_at(pattern_of("??"), nullptr, 100));
    EXPECT_FALSE(matches_at(pattern_of("48"), nullptr, 1));
}

TEST(matches_at, empty_pattern_matches) {
    const std::uint8_t byte = 0;
    EXPECT_TRUE(matches_at(byte_pattern{}, &byte, 0));
}

TEST(matches_at, shorter_length_reads_nothing) {
    // The bytes sit against an inaccessible page: reading the pattern's last byte would fault.
    testing::guarded_page page;
    const auto pattern = pattern_of("48 8B ?? C3 90");
    // The pattern has five bytes and this leaves room for four, so its last byte would fall on the
    // first inaccessible one.
    std::uint8_t* at = page.readable_end() - (pattern.bytes.size() - 1);
    // These four agree with the pattern, so a comparison that ignored the length would not stop at
    // a mismatch before reaching the fifth byte.
    const std::uint8_t start[] = {0x48, 0x8B, 0x00, 0xC3};
    std::memcpy(at, start, sizeof(start));
    EXPECT_FALSE(matches_at(pattern, at, pattern.bytes.size() - 1));
    EXPECT_FALSE(matches_at(pattern, at, 0));
    // The same pattern fully inside the readable page, with the length it needs.
    std::uint8_t* inside = at - 1;
    const std::uint8_t whole[] = {0x48, 0x8B, 0x11, 0xC3, 0x90};
    std::memcpy(inside, whole, sizeof(whole));
    EXPECT_TRUE(matches_at(pattern, inside, pattern.bytes.size()));
}

} // namespace
} // namespace tw::game
