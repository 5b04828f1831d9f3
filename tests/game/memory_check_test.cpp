// is_readable on memory this process lays out with VirtualAlloc, and on its own image.
#include <windows.h>

#include <cstdint>
#include <limits>
#include <memory>

#include <gtest/gtest.h>

#include "runtime/game/game_context.hpp"
#include "runtime/game/memory_check.hpp"

namespace tw::game {
namespace {

// One reservation of eight pages, one region per protection:
//   0-1 read-write | 2 read-only | 3 no-access | 4 read-write guard | 5 execute-only |
//   6 reserved | 7 read-write
class memory_layout : public ::testing::Test {
protected:
    // Everything is reserved in one call and committed piece by piece, so the regions lie next to
    // each other and a range can run from one straight into the next. Page 6 is not committed,
    // which leaves it in the reserved state.
    void SetUp() override {
        SYSTEM_INFO info{};
        GetSystemInfo(&info);
        page = info.dwPageSize;
        base = static_cast<std::uint8_t*>(VirtualAlloc(nullptr, 8 * page, MEM_RESERVE, PAGE_NOACCESS));
        ASSERT_NE(base, nullptr);
        commit(0, 2, PAGE_READWRITE);
        commit(2, 1, PAGE_READONLY);
        commit(3, 1, PAGE_NOACCESS);
        commit(4, 1, PAGE_READWRITE | PAGE_GUARD);
        commit(5, 1, PAGE_EXECUTE);
        commit(7, 1, PAGE_READWRITE);
    }
    void TearDown() override {
        // base is null when the reservation failed or when a test has already released it.
        // MEM_RELEASE takes a size of 0 and the exact address the reservation returned, so base
        // must not be moved.
        if (base != nullptr) {
            VirtualFree(base, 0, MEM_RELEASE);
        }
    }
    // Returns void because ASSERT_NE leaves the function with a plain return. Such a failure ends
    // this helper, not its caller.
    void commit(std::size_t first, std::size_t count, DWORD protection) {
        ASSERT_NE(VirtualAlloc(base + first * page, count * page, MEM_COMMIT, protection), nullptr)
            << "pages " << first << "+" << count << ": " << GetLastError();
    }
    // Only computes an address and reads nothing, so it may point into the guard page or into
    // memory already released.
    const void* at(std::size_t page_index, std::size_t offset = 0) const {
        return base + page_index * page + offset;
    }

    std::uint8_t* base = nullptr;
    std::size_t page = 0;
};

TEST_F(memory_layout, ranges_across_the_regions) {
    struct range_case {
        const char* name;
        std::size_t page_index;
        std::size_t offset;
        // 64 bits wide so that the last case can pass the largest value: added to base, 2^64 - 1
        // wraps round to base - 1, an end below the start.
        std::uint64_t length; // in bytes
        bool readable;
    };
    const std::size_t p = page;
    // With 4096-byte pages, 16 bytes from offset p - 8 take 8 bytes from each of two pages, so the
    // answer depends on both. Lengths 3 * p and 3 * p + 1 from page 0 differ by the first byte of
    // the no-access page, which turns true into false.
    const range_case cases[] = {
        {"one byte of read-write", 0, 0, 1, true},
        {"inside read-write", 0, 100, 16, true},
        {"read-write region to its exact end", 0, 0, 2 * p, true},
        {"last byte of the read-write region", 1, p - 1, 1, true},
        {"read-write into read-only", 1, p - 8, 16, true},
        {"read-write and read-only, to the end of read-only", 0, 0, 3 * p, true},
        {"read-only into no-access", 2, p - 8, 16, false},
        {"one byte past read-only", 0, 0, 3 * p + 1, false},
        {"inside no-access", 3, 0, 1, false},
        {"inside the guard page", 4, 10, 4, false},
        {"read-only across no-access into guard", 2, 0, 3 * p, false},
        {"execute-only, as the check counts it", 5, 0, p, true},
        {"execute-only into reserved", 5, p - 1, 2, false},
        {"inside reserved", 6, 0, 1, false},
        {"lone read-write page after reserved", 7, 0, p, true},
        {"the whole reservation", 0, 0, 8 * p, false},
        {"no end at all", 0, 0, std::numeric_limits<std::uint64_t>::max(), false},
    };
    for (const auto& c : cases) {
        const void* address = at(c.page_index, c.offset);
        // The free function and the game_context member must give the same answer for each range.
        EXPECT_EQ(is_readable(address, c.length), c.readable) << c.name;
        EXPECT_EQ(game_context::is_readable(address, c.length), c.readable) << c.name;
    }
}

// Windows clears PAGE_GUARD on the first access to a guard page and raises an exception. A check
// that probed by reading would use up the guard that its owner relies on, so the flag must still
// be set afterwards.
TEST_F(memory_layout, guard_page_is_left_armed) {
    ASSERT_FALSE(is_readable(at(4), 1));
    MEMORY_BASIC_INFORMATION region{};
    ASSERT_NE(VirtualQuery(at(4), &region, sizeof(region)), 0u);
    EXPECT_NE(region.Protect & PAGE_GUARD, 0u) << "the check touched the guard page";
}

TEST_F(memory_layout, released_memory_is_not_readable) {
    ASSERT_TRUE(is_readable(at(0), page));
    ASSERT_TRUE(VirtualFree(base, 0, MEM_RELEASE));
    // The address is taken before base is cleared, because at() computes from base. Clearing base
    // then keeps TearDown from releasing the same reservation twice.
    const void* gone = at(0);
    base = nullptr;
    EXPECT_FALSE(is_readable(gone, 1));
    EXPECT_FALSE(game_context::is_readable(gone, 1));
}

TEST_F(memory_layout, decommitted_page_stops_being_readable) {
    ASSERT_TRUE(is_readable(at(0), 2 * page));
    // Decommitting page 1 returns it to the reserved state and keeps the reservation whole, so
    // TearDown can still release it. With 4096-byte pages, a length of 4096 then stays inside page
    // 0, while 4097 reaches one byte into the lost page.
    ASSERT_TRUE(VirtualFree(base + page, page, MEM_DECOMMIT));
    EXPECT_TRUE(is_readable(at(0), page));
    EXPECT_FALSE(is_readable(at(0), page + 1));
}

TEST(is_readable, null_address_or_zero_length_is_false) {
    const int local = 7;
    EXPECT_FALSE(is_readable(nullptr, 16));
    EXPECT_FALSE(is_readable(nullptr, 0));
    // The address is valid here, so only the zero length can make the answer false.
    EXPECT_FALSE(is_readable(&local, 0));
    EXPECT_FALSE(game_context::is_readable(nullptr, 16));
    EXPECT_FALSE(game_context::is_readable(&local, 0));
}

TEST(is_readable, own_stack_heap_and_code_are_readable) {
    const int local = 7;
    const auto heap = std::make_unique<std::uint64_t[]>(1000);
    EXPECT_TRUE(is_readable(&local, sizeof(local)));
    // 8000 bytes are more than one 4096-byte page, so this range crosses at least one page
    // boundary wherever the heap places it.
    EXPECT_TRUE(is_readable(heap.get(), 1000 * sizeof(std::uint64_t)));
    EXPECT_TRUE(is_readable(reinterpret_cast<const void*>(&GetSystemInfo), 64));
    const HMODULE self = GetModuleHandleW(nullptr);
    ASSERT_NE(self, nullptr);
    EXPECT_TRUE(is_readable(self, 4096)); // the image's headers
}

TEST(is_readable, addresses_the_system_cannot_describe_are_false) {
    const void* kernel_half = reinterpret_cast<const void*>(0xFFFF800000000000ull);
    const void* last_user_byte = reinterpret_cast<const void*>(0x00007FFFFFFEFFFFull);
    EXPECT_FALSE(is_readable(kernel_half, 1));
    EXPECT_FALSE(is_readable(last_user_byte, 1));
    // Address 1 passes a plain null test, yet lies in the lowest 64 KB, which Windows does not
    // hand out to programs.
    EXPECT_FALSE(is_readable(reinterpret_cast<const void*>(1), 1));
}

} // namespace
} // namespace tw::game
