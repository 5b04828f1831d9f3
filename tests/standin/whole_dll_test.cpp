// The reload loop's test of a DLL's file: whole once the headers are there and every section's
// data lies within the file. A linker writes the headers last, so its file in the making has
// none; a cut or growing file has sections beyond its end. Hostile headers are refused, not read
// past.
#include "standin/whole_dll.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using tw::standin::is_whole_dll_image;

constexpr std::uint32_t pe_at = 0x80;
constexpr std::uint16_t optional_size = 0xF0;
constexpr std::size_t table_at = pe_at + 24 + optional_size;

template <typename T>
void put(std::vector<std::uint8_t>& image, std::size_t at, T value) {
    std::memcpy(image.data() + at, &value, sizeof value);
}

// Headers, then two sections: 0x200 bytes at 0x400 and 0x100 bytes at 0x600; 0x700 bytes in all.
std::vector<std::uint8_t> small_dll() {
    std::vector<std::uint8_t> image(0x700, 0);
    put<std::uint16_t>(image, 0, 0x5A4D);
    put<std::uint32_t>(image, 0x3C, pe_at);
    put<std::uint32_t>(image, pe_at, 0x00004550);
    put<std::uint16_t>(image, pe_at + 6, 2);
    put<std::uint16_t>(image, pe_at + 20, optional_size);
    put<std::uint32_t>(image, table_at + 16, 0x200);
    put<std::uint32_t>(image, table_at + 20, 0x400);
    put<std::uint32_t>(image, table_at + 40 + 16, 0x100);
    put<std::uint32_t>(image, table_at + 40 + 20, 0x600);
    return image;
}

struct whole_case {
    const char* name;
    void (*change)(std::vector<std::uint8_t>& image, std::uint64_t& file_size, std::size_t& head_size);
    bool whole;
};

const whole_case cases[] = {
    {"WholeFile", [](auto&, auto&, auto&) {}, true},
    {"OnlyTheHeadersRead", [](auto&, auto&, std::size_t& head) { head = table_at + 80; }, true},
    {"AnEmptySectionAnywhere",
     [](auto& image, auto&, auto&) {
         put<std::uint32_t>(image, table_at + 40 + 16, 0);
         put<std::uint32_t>(image, table_at + 40 + 20, 0xFFFFFFF0);
     },
     true},
    {"HeadersNotWrittenYet", [](auto& image, auto&, auto&) { std::memset(image.data(), 0, 0x400); }, false},
    {"NoPeSignature", [](auto& image, auto&, auto&) { put<std::uint32_t>(image, pe_at, 0); }, false},
    {"LastSectionOneByteShort", [](auto&, std::uint64_t& size, std::size_t& head) { size = head = 0x6FF; }, false},
    {"FileShorterThanItsHeaders", [](auto&, std::uint64_t& size, std::size_t& head) { size = head = 0x100; }, false},
    {"SectionTableCutByTheRead", [](auto&, auto&, std::size_t& head) { head = table_at + 60; }, false},
    {"PeOffsetFarBeyond", [](auto& image, auto&, auto&) { put<std::uint32_t>(image, 0x3C, 0xFFFFFFFF); }, false},
    {"SectionPastFourGigabytes",
     [](auto& image, auto&, auto&) {
         put<std::uint32_t>(image, table_at + 16, 0xFFFFFFFF);
         put<std::uint32_t>(image, table_at + 20, 0xFFFFFFFF);
     },
     false},
    {"NoSections", [](auto& image, auto&, auto&) { put<std::uint16_t>(image, pe_at + 6, 0); }, false},
    {"ManySectionsBeyondTheHead", [](auto& image, auto&, auto&) { put<std::uint16_t>(image, pe_at + 6, 0xFFFF); }, false},
    {"ReadLongerThanTheFile", [](auto&, std::uint64_t& size, auto&) { size = 0x6F0; }, false},
    {"Empty", [](auto&, std::uint64_t& size, std::size_t& head) { size = head = 0; }, false},
};

class WholeDll : public ::testing::TestWithParam<whole_case> {};

TEST_P(WholeDll, IsWholeExactlyWhenItsHeadersAndSectionsAreInTheFile) {
    std::vector<std::uint8_t> image = small_dll();
    std::uint64_t file_size = image.size();
    std::size_t head_size = image.size();
    GetParam().change(image, file_size, head_size);
    EXPECT_EQ(is_whole_dll_image(image.data(), head_size, file_size), GetParam().whole);
}

INSTANTIATE_TEST_SUITE_P(Files, WholeDll, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<whole_case>& info) { return std::string(info.param.name); });

TEST(WholeDllNull, NoBytesIsNotWhole) { EXPECT_FALSE(is_whole_dll_image(nullptr, 0, 0x700)); }

} // namespace
