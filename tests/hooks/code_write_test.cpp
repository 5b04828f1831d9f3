#include "runtime/hooks/patching/code_write.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>

#include "tests/hooks/test_threads.hpp"

namespace {

using tw::hooks::within_one_word;
using tw::hooks::write_code_bytes;

TEST(CodeWrite, WithinOneWordTable) {
    // A 5-byte patch fits one aligned word up to 3 bytes past a boundary.
    EXPECT_TRUE(within_one_word(0x1000, 5));
    EXPECT_TRUE(within_one_word(0x1003, 5));
    EXPECT_FALSE(within_one_word(0x1004, 5));
    EXPECT_FALSE(within_one_word(0x1007, 5));
    EXPECT_TRUE(within_one_word(0x1008, 8));
    EXPECT_FALSE(within_one_word(0x1001, 8));
    EXPECT_TRUE(within_one_word(0x1007, 1));
    EXPECT_FALSE(within_one_word(0x1000, 9));
}

TEST(CodeWrite, WritesExactlyTheRangeAtEveryOffsetAndLength) {
    alignas(8) std::uint8_t buffer[32];
    std::uint8_t source[16];
    for (std::size_t i = 0; i < sizeof source; ++i) source[i] = static_cast<std::uint8_t>(0xA0 + i);
    for (std::size_t offset = 0; offset < 16; ++offset) {
        for (std::size_t length = 1; length <= 12; ++length) {
            for (std::size_t i = 0; i < sizeof buffer; ++i) buffer[i] = static_cast<std::uint8_t>(i);
            write_code_bytes(buffer + offset, source, length);
            for (std::size_t i = 0; i < sizeof buffer; ++i) {
                const bool inside = i >= offset && i < offset + length;
                const std::uint8_t expected = inside ? source[i - offset] : static_cast<std::uint8_t>(i);
                ASSERT_EQ(buffer[i], expected) << "offset " << offset << " length " << length << " byte " << i;
            }
        }
    }
}

// Another thread keeps changing a byte next to the patch, in the same aligned word, while
// the patch is written again and again. The byte must never fall back to an older value: the
// compare-and-swap keeps whatever the neighbour holds at the moment of the swap.
void neighbour_keeps_its_value(std::size_t patch_offset, std::size_t neighbour) {
    alignas(8) static std::uint8_t word_pair[16];
    std::memset(word_pair, 0x90, sizeof word_pair);
    // 64-bit counts: on a slow run the neighbour changes its byte billions of times.
    std::atomic<std::int64_t> reverted{0}, changes{0};
    hooks_test::stopping_threads other;
    other.start([&] {
        std::atomic_ref<std::uint8_t> byte(word_pair[neighbour]);
        std::uint8_t last = byte.load();
        while (!other.stopping()) {
            if (byte.load() != last) reverted.fetch_add(1);
            last = static_cast<std::uint8_t>(last + 1);
            byte.store(last);
            changes.fetch_add(1, std::memory_order_relaxed);
        }
        if (byte.load() != last) reverted.fetch_add(1);
    });
    const std::uint8_t patch_a[5] = {0xE9, 0x11, 0x22, 0x33, 0x44};
    const std::uint8_t patch_b[5] = {0x48, 0x89, 0x5C, 0x24, 0x08};
    // Run until the neighbour has changed many times while patches were being written, or
    // until a deadline on a machine too busy to let it.
    const auto deadline = std::chrono::steady_clock::now() + hooks_test::generous_wait;
    for (std::int64_t round = 0; round < 200000 || changes.load() < 20000; ++round) {
        write_code_bytes(word_pair + patch_offset, (round & 1) ? patch_a : patch_b, 5);
        if (round % 1024 == 0 && std::chrono::steady_clock::now() >= deadline) break;
    }
    other.stop_and_join();
    EXPECT_EQ(reverted.load(), 0) << "patch at " << patch_offset << ", neighbour " << neighbour;
    EXPECT_GT(changes.load(), 1000);
}

TEST(CodeWrite, CompareAndSwapKeepsConcurrentNeighbourChanges) {
    neighbour_keeps_its_value(3, 0); // 3 bytes past the boundary: one word, CAS
    neighbour_keeps_its_value(3, 2);
    neighbour_keeps_its_value(0, 7);
}

TEST(CodeWrite, PlainCopyTouchesOnlyItsBytes) {
    neighbour_keeps_its_value(4, 3); // 4 bytes past the boundary: straddles, plain copy
    neighbour_keeps_its_value(4, 9);
}

} // namespace
