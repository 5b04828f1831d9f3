// The crash report's look at hook stubs (runtime/crash/crash_places.cpp): an address in a
// stub's dispatch code names the stub and the location it serves, for this copy's blocks and
// for the shorter blocks of copies from before the vector block that another module may have
// placed; anywhere else in a block, or in a region without stubs, names none.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "runtime/crash/crash_places.hpp"
#include "runtime/hooks/registry/hook_registry.hpp"
#include "runtime/hooks/stubs/hook_layout.hpp"
#include "runtime/hooks/stubs/stub_code.hpp"
#include "tests/hooks/code_page.hpp"
#include "tw/hooks.hpp"

namespace {

using namespace tw::hooks;

void count_nothing(tw::mod::hook_context*, std::uintptr_t) {}

TEST(StubPlaces, ThisCopysStubIsNamedFromItsDispatchCodeOnly) {
    static hooks_test::code_page page;
    std::uint8_t* function = page.put(0x100, {0x48, 0x89, 0x5C, 0x24, 0x08, 0x48, 0x8D, 0x04, 0x11, 0x48, 0x8B,
                                              0x5C, 0x24, 0x08, 0xC3});
    std::string text;
    ASSERT_EQ(tw::mod::add_hook_callback(function, count_nothing, 0, text), 0) << text;
    std::uintptr_t block = 0;
    {
        tw::checked_lock lock(hook_lock);
        block = reinterpret_cast<std::uintptr_t>(find_record(function)->stub);
    }
    const std::uintptr_t inside[] = {block + stub_dispatch_offset, block + stub_dispatch_offset + dispatch_call_return,
                                     block + stub_dispatch_offset + stub_dispatch_code_size - 1};
    for (std::uintptr_t address : inside) {
        const tw::crash::stub_place place = tw::crash::stub_at(address);
        EXPECT_EQ(place.block, block) << std::hex << address - block;
        EXPECT_EQ(place.target, reinterpret_cast<std::uintptr_t>(function));
    }
    const std::uintptr_t outside[] = {block, block + stub_relocated_offset, block + stub_dispatch_offset - 1,
                                      block + stub_dispatch_offset + stub_dispatch_code_size, block + stub_cells_offset};
    for (std::uintptr_t address : outside) EXPECT_EQ(tw::crash::stub_at(address).block, 0u) << std::hex << address - block;
    EXPECT_EQ(tw::mod::remove_hook(function, text), 0) << text;
}

TEST(StubPlaces, AnEarlierCopysShorterBlockIsNamedToo) {
    constexpr std::size_t region_size = 64 * 1024;
    constexpr std::size_t earlier_block_size = 1792, earlier_dispatch_size = 376;
    auto* region = static_cast<std::uint8_t*>(VirtualAlloc(nullptr, region_size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    ASSERT_NE(region, nullptr);
    const auto base = reinterpret_cast<std::uintptr_t>(region);
    EXPECT_EQ(tw::crash::stub_at(base + 2 * earlier_block_size + stub_dispatch_offset + 8).block, 0u) << "no stub yet";
    const std::uintptr_t block = base + 2 * earlier_block_size;
    const stub_header header{stub_magic, block, 0x140001234, 0, patch_size, {}};
    std::memcpy(region + 2 * earlier_block_size + stub_header_offset, &header, sizeof header);
    const tw::crash::stub_place place = tw::crash::stub_at(block + stub_dispatch_offset + 8);
    EXPECT_EQ(place.block, block);
    EXPECT_EQ(place.target, 0x140001234u);
    EXPECT_EQ(tw::crash::stub_at(block + stub_dispatch_offset + earlier_dispatch_size - 1).block, block);
    EXPECT_EQ(tw::crash::stub_at(block + stub_dispatch_offset + earlier_dispatch_size).block, 0u);
    EXPECT_EQ(tw::crash::stub_at(block + stub_dispatch_offset - 1).block, 0u);
    // A header that does not name its own block is no stub.
    stub_header stray = header;
    stray.self = block + 64;
    std::memcpy(region + 2 * earlier_block_size + stub_header_offset, &stray, sizeof stray);
    EXPECT_EQ(tw::crash::stub_at(block + stub_dispatch_offset + 8).block, 0u);
    VirtualFree(region, 0, MEM_RELEASE);
}

} // namespace
