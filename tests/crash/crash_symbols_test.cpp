// Function names for the crash report: the nearest function symbol of a PE file's COFF table,
// the nearest export of an image in memory, and C++ names made readable; damaged input gives
// no name and reads nothing outside the bytes given.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/crash/crash_symbols.hpp"

namespace {

using tw::crash::coff_symbol_at;
using tw::crash::export_symbol_at;
using tw::crash::readable_name;

void put16(std::vector<std::uint8_t>& b, std::size_t at, std::uint16_t v) { std::memcpy(b.data() + at, &v, 2); }
void put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) { std::memcpy(b.data() + at, &v, 4); }

// A PE file with one code section at RVA 0x1000 (0x1000 bytes) and one data section after it,
// and a symbol table: "short" at +0x10, a long-named function at +0x80, a data label at +0x90
// (not a function), a function of the data section, a static with one aux record.
std::vector<std::uint8_t> pe_file() {
    std::vector<std::uint8_t> b(0x800, 0);
    b[0] = 'M', b[1] = 'Z';
    put32(b, 0x3C, 0x80);
    put32(b, 0x80, 0x00004550);
    put16(b, 0x86, 2);       // sections
    put32(b, 0x8C, 0x400);   // symbol table
    put32(b, 0x90, 6);       // symbols
    put16(b, 0x94, 0xF0);    // optional header size
    const std::size_t sections = 0x80 + 24 + 0xF0;
    std::memcpy(b.data() + sections, ".text", 5);
    put32(b, sections + 8, 0x1000);
    put32(b, sections + 12, 0x1000);
    put32(b, sections + 36, 0x60000020);
    std::memcpy(b.data() + sections + 40, ".data", 5);
    put32(b, sections + 48, 0x1000);
    put32(b, sections + 52, 0x2000);
    put32(b, sections + 76, 0xC0000040);
    const auto symbol = [&](std::size_t i, const char* short_name, std::uint32_t long_name, std::uint32_t value,
                            std::int16_t section, std::uint16_t type, std::uint8_t aux) {
        const std::size_t at = 0x400 + i * 18;
        if (short_name != nullptr) std::memcpy(b.data() + at, short_name, std::strlen(short_name));
        else put32(b, at + 4, long_name);
        put32(b, at + 8, value);
        std::memcpy(b.data() + at + 12, &section, 2);
        put16(b, at + 14, type);
        b[at + 16] = 2;
        b[at + 17] = aux;
    };
    symbol(0, "short", 0, 0x10, 1, 0x20, 0);
    symbol(1, nullptr, 4, 0x80, 1, 0x20, 0);
    symbol(2, "label", 0, 0x90, 1, 0x00, 0);
    symbol(3, "datafn", 0, 0x0, 2, 0x20, 1);
    // symbol 4 is symbol 3's aux record: a name there must not be read as a symbol
    symbol(4, "auxrec", 0, 0x900, 1, 0x20, 0);
    symbol(5, "last", 0, 0x800, 1, 0x20, 0);
    const std::size_t strings = 0x400 + 6 * 18;
    const char long_name[] = "_ZN2tw5hooks13call_callbackEPNS_3mod12hook_contextEy";
    put32(b, strings, static_cast<std::uint32_t>(4 + sizeof long_name));
    std::memcpy(b.data() + strings + 4, long_name, sizeof long_name);
    return b;
}

TEST(CrashSymbols, TheNearestFunctionOfTheSectionBelowTheAddress) {
    const auto file = pe_file();
    struct hit_case {
        std::uint32_t rva;
        const char* name;
        std::uint32_t offset;
    };
    const hit_case cases[] = {
        {0x1010, "short", 0},
        {0x107F, "short", 0x6F},
        {0x1080, "_ZN2tw5hooks13call_callbackEPNS_3mod12hook_contextEy", 0},
        {0x1095, "_ZN2tw5hooks13call_callbackEPNS_3mod12hook_contextEy", 0x15}, // the label is no function
        {0x1950, "last", 0x150},                                               // the aux record is skipped
        {0x100F, "", 0},                                                       // before every function
        {0x2004, "", 0},                                                       // a data section
        {0x5000, "", 0},                                                       // in no section
    };
    for (const auto& c : cases) {
        const auto hit = coff_symbol_at(file.data(), file.size(), c.rva);
        EXPECT_EQ(std::string(hit.name), c.name) << std::hex << c.rva;
        EXPECT_EQ(hit.offset, c.offset) << std::hex << c.rva;
    }
}

TEST(CrashSymbols, ADamagedFileGivesNoNameAndNoReadOutside) {
    const auto file = pe_file();
    // Every cut of the file: the reads stay inside (the sanitizers watch), and no name comes
    // from a table that does not fit.
    for (std::size_t size = 0; size < file.size(); size += 7) {
        std::vector<std::uint8_t> cut(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(size));
        const auto hit = coff_symbol_at(cut.data(), cut.size(), 0x1080);
        if (size < 0x400 + 6 * 18) {
            EXPECT_TRUE(hit.name.empty()) << size;
        }
    }
    auto huge = file;
    put32(huge, 0x90, 0xFFFFFFFFu); // more symbols than the file holds
    EXPECT_TRUE(coff_symbol_at(huge.data(), huge.size(), 0x1080).name.empty());
    auto far_name = file;
    put32(far_name, 0x400 + 18 + 4, 0x7FFFFFFFu); // a long name past the end
    EXPECT_TRUE(coff_symbol_at(far_name.data(), far_name.size(), 0x1080).name.empty());
    EXPECT_TRUE(coff_symbol_at(nullptr, 100, 0x1080).name.empty());
}

// An image in memory with an export directory at 0x300: "alpha" at 0x1000, "beta" at 0x1100,
// and "forwarded" pointing into the directory itself.
std::vector<std::uint8_t> image() {
    std::vector<std::uint8_t> b(0x20000, 0);
    b[0] = 'M', b[1] = 'Z';
    put32(b, 0x3C, 0x80);
    put32(b, 0x80, 0x00004550);
    put16(b, 0x94, 0xF0);
    const std::size_t optional = 0x80 + 24;
    put16(b, optional, 0x20B);
    put32(b, optional + 108, 16);
    put32(b, optional + 112, 0x300); // export directory
    put32(b, optional + 116, 0x100);
    put32(b, 0x300 + 20, 3);     // functions
    put32(b, 0x300 + 24, 3);     // names
    put32(b, 0x300 + 28, 0x340); // function RVAs
    put32(b, 0x300 + 32, 0x350); // name RVAs
    put32(b, 0x300 + 36, 0x360); // ordinals
    put32(b, 0x340, 0x1000);
    put32(b, 0x344, 0x1100);
    put32(b, 0x348, 0x380);
    put32(b, 0x350, 0x370);
    put32(b, 0x354, 0x378);
    put32(b, 0x358, 0x390);
    put16(b, 0x360, 0), put16(b, 0x362, 1), put16(b, 0x364, 2);
    std::memcpy(b.data() + 0x370, "alpha", 6);
    std::memcpy(b.data() + 0x378, "beta", 5);
    std::memcpy(b.data() + 0x390, "forwarded", 10);
    return b;
}

TEST(CrashSymbols, TheNearestExportNotForwardedAndNotFarBelow) {
    const auto b = image();
    EXPECT_EQ(std::string(export_symbol_at(b.data(), b.size(), 0x1000).name), "alpha");
    EXPECT_EQ(export_symbol_at(b.data(), b.size(), 0x10FF).offset, 0xFFu);
    EXPECT_EQ(std::string(export_symbol_at(b.data(), b.size(), 0x1100).name), "beta");
    EXPECT_TRUE(export_symbol_at(b.data(), b.size(), 0x0FFF).name.empty());
    EXPECT_TRUE(export_symbol_at(b.data(), b.size(), 0x1100 + tw::crash::max_export_distance + 1).name.empty());
    EXPECT_TRUE(export_symbol_at(b.data(), b.size(), 0x385).name.empty()); // only the forwarded one is below
    // Cut before the end of the tables and "alpha" (0x376): no name; after: the name.
    for (std::size_t size = 0; size < 0x400; size += 3) {
        const std::vector<std::uint8_t> cut(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(size));
        EXPECT_EQ(std::string(export_symbol_at(cut.data(), cut.size(), 0x1000).name), size < 0x376 ? "" : "alpha")
            << size;
    }
}

TEST(CrashSymbols, ReadableNamesForTheCommonFormsAndNoneForTheOthers) {
    struct name_case {
        const char* mangled;
        const char* readable; // "" : left as it is
    };
    const name_case cases[] = {
        {"_ZN2tw5hooks13call_callbackEPNS_3mod12hook_contextEy", "tw::hooks::call_callback"},
        {"_ZN12_GLOBAL__N_18on_frameEPN2tw3mod12hook_contextEy", "(anonymous namespace)::on_frame"},
        {"_Z12tw_mod_startv", "tw_mod_start"},
        {"_ZSt9terminatev", "std::terminate"},
        {"_ZNSt13runtime_errorC2EPKc", "std::runtime_error::runtime_error"},
        {"_ZN2tw13module_threadD1Ev", "tw::module_thread::~module_thread"},
        {"_ZNK2tw5crash10fixed_line4viewEv", "tw::crash::fixed_line::view"},
        {"_ZSt13runtime_error", "std::runtime_error"},
        {"_ZN2tw3logIiEEvT_", ""},  // a template
        {"_ZN2tw3mod3logEPKcz", "tw::mod::log"},
        {"_ZNSt6vectorIiSaIiEE9push_backEOi", ""},
        {"_ZN2tw2opplERKS0_", ""},  // substitution in the middle
        {"main", ""},
        {"_ZN", ""},
        {"_ZN99", ""},
        {"_ZN2twE", "tw"},
        {"", ""},
    };
    for (const auto& c : cases) {
        char out[64];
        const std::size_t n = readable_name(c.mangled, out, sizeof out);
        EXPECT_EQ(std::string(out, n), c.readable) << c.mangled;
    }
    char tiny[4];
    EXPECT_EQ(readable_name("_ZN2tw5hooks13call_callbackE", tiny, sizeof tiny), 0u);
    EXPECT_EQ(readable_name("_Z3abc", nullptr, 10), 0u);
}

} // namespace
