// The translation search: its rules on small tables built for each case, and its cost and
// agreement with a plain lookup over the whole embedded table.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "runtime/game/game_mapping.hpp"
#include "runtime/game/rva_translation.hpp"

namespace tw::game {
namespace {

struct lookup_case {
    const char* what;
    std::vector<translation_range> rows;
    std::uint32_t rva;
    std::uint32_t expected; // 0: none
};

TEST(TranslateRva, RulesOnSmallTables) {
    const std::vector<translation_range> three = {{0x100, 0x5000, 0x10}, {0x110, 0x9000, 0x8},
                                                  {0x200, 0x1000, 0x100}};
    const lookup_case cases[] = {
        {"empty table", {}, 0x100, 0},
        {"before the first row", three, 0xFF, 0},
        {"first byte of a row", three, 0x100, 0x5000},
        {"last byte of a row", three, 0x10F, 0x500F},
        {"touching row starts where the other ends", three, 0x110, 0x9000},
        {"first byte after a row: gap", three, 0x118, 0},
        {"last byte of the gap", three, 0x1FF, 0},
        {"last row", three, 0x2FF, 0x10FF},
        {"at the end of the last row", three, 0x300, 0},
        {"largest rva", three, 0xFFFFFFFF, 0},
        {"translating to 0 gives none", {{0x10, 0xFFFFFFF0, 0x20}}, 0x20, 0},
        {"the sum wraps past 0 to 1", {{0x10, 0xFFFFFFF0, 0x20}}, 0x21, 1},
        {"row translating rva 0 to 0 gives none", {{0x0, 0x0, 0x3D}}, 0x0, 0},
        // from + length is a 32-bit sum: a row reaching 2^32 ends at 0 and holds nothing
        {"bound wraps to 0", {{0xFFFFFF00, 0x100, 0x100}}, 0xFFFFFF10, 0},
        {"row ending just below 2^32", {{0xFFFFFF00, 0x100, 0xFF}}, 0xFFFFFFFE, 0x1FE},
    };
    for (const lookup_case& c : cases) {
        unsigned probes = 99;
        EXPECT_EQ(translate_rva(c.rows, c.rva, &probes), c.expected) << c.what;
        EXPECT_LE(probes, c.rows.size()) << c.what;
    }
}

TEST(TranslateRva, CountsEveryProbe) {
    std::vector<translation_range> rows;
    for (std::uint32_t i = 0; i < 1024; ++i) rows.push_back({i * 16, i * 16 + 4, 8});
    unsigned probes = 0;
    // the middle row is found at the first probe, the first row after log2(n) + 1, and a key
    // beyond every row after log2(n) (the upper half is one row shorter)
    EXPECT_EQ(translate_rva(rows, 512 * 16, &probes), 512u * 16 + 4);
    EXPECT_EQ(probes, 1u);
    EXPECT_EQ(translate_rva(rows, 0, &probes), 4u);
    EXPECT_EQ(probes, 11u);
    EXPECT_EQ(translate_rva(rows, 0xFFFFFFFF, &probes), 0u);
    EXPECT_EQ(probes, 10u);
}

// The reference: the row with the largest from not above rva.
std::uint32_t reference(std::uint32_t rva) {
    auto after = std::upper_bound(rva_translation.begin(), rva_translation.end(), rva,
                                  [](std::uint32_t r, const translation_range& row) { return r < row.from; });
    if (after == rva_translation.begin()) return 0;
    const translation_range& row = *(after - 1);
    if (std::uint64_t{rva} >= std::uint64_t{row.from} + row.length) return 0;
    return row.to + (rva - row.from);
}

TEST(TranslateRva, EmbeddedTableAtMostFifteenProbesAndAgreesWithPlainLookup) {
    std::vector<std::uint32_t> keys = {0, 1, 0x3C, 0x3D, 0x101F, 0xD1F7F0, 0xD1F7F1, 0xD1F7F2,
                                       0x7FFFFFFF, 0xFFFFFFFE, 0xFFFFFFFF};
    for (const translation_range& row : rva_translation) {
        keys.push_back(row.from);
        keys.push_back(row.from + row.length - 1);
        keys.push_back(row.from + row.length);
        if (row.from > 0) keys.push_back(row.from - 1);
    }
    unsigned most = 0;
    for (std::uint32_t key : keys) {
        unsigned probes = 0;
        ASSERT_EQ(translate_client_rva(key, &probes), reference(key)) << std::hex << key;
        ASSERT_LE(probes, 15u) << std::hex << key;
        most = std::max(most, probes);
    }
    // 23770 rows: the deepest searches take all 15 probes
    EXPECT_EQ(most, 15u);
}

} // namespace
} // namespace tw::game
