/*
 * Checks the process-wide status record, written by set_status and read either through copy_status
 * or through the exported twmod_status, which fills a caller's buffer. Buffers filled with a known
 * byte show how much was written, and the sequence number shows that each update counts once. The
 * first and third tests expect a record without updates, so they must run before the tests that
 * call set_status. The last test reads and writes at the same time from two threads.
 */
#include "runtime/lifecycle/status_record.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>

namespace {

using tw::lifecycle::copy_status;
using tw::lifecycle::set_status;

// Nonzero, so an untouched byte differs from the zero bytes of an empty record.
constexpr unsigned char fill = 0xAB;

std::array<unsigned char, 4096> filled_buffer() {
    std::array<unsigned char, 4096> b;
    b.fill(fill);
    return b;
}

bool untouched_from(const std::array<unsigned char, 4096>& b, std::size_t from) {
    for (std::size_t i = from; i < b.size(); ++i)
        if (b[i] != fill) return false;
    return true;
}

// The record is process-wide, so the tests run in one order: the initial state first.
TEST(StatusRecord, InitialRecordBeforeAnyUpdate) {
    const mod_status s = copy_status();
    EXPECT_EQ(s.size, 3032u);
    EXPECT_EQ(s.version, 1u);
    EXPECT_EQ(s.state, -1);
    EXPECT_STREQ(s.message, "");
    EXPECT_EQ(s.entry_count, 0u);
    EXPECT_EQ(s.sequence, 0u);
}

TEST(StatusRecord, RefusesNullAndShortBuffers) {
    EXPECT_EQ(twmod_status(nullptr, 3032), 0);
    // 143 is one byte below the smallest size accepted, and a refused call must not write even
    // part of the record.
    for (std::uint32_t size : {0u, 1u, 143u}) {
        auto b = filled_buffer();
        EXPECT_EQ(twmod_status(b.data(), size), 0) << size;
        EXPECT_TRUE(untouched_from(b, 0)) << size;
    }
}

TEST(StatusRecord, CopiesAsMuchAsTheBufferHolds) {
    struct size_case {
        std::uint32_t size;
        std::uint32_t copied;
    };
    // The size field reports the bytes copied, not the buffer's size: 400 gives 400, while 4096 is
    // capped at the full 3032.
    for (const size_case c : {size_case{144, 144}, {145, 145}, {324, 324}, {400, 400}, {3031, 3031},
                              {3032, 3032}, {4096, 3032}}) {
        auto b = filled_buffer();
        ASSERT_EQ(twmod_status(b.data(), c.size), 1) << c.size;
        mod_status head{};
        // Only the first 144 bytes are taken, as the smallest case fills no more than that.
        std::memcpy(&head, b.data(), 144);
        EXPECT_EQ(head.size, c.copied) << c.size;
        EXPECT_EQ(head.version, 1u);
        EXPECT_EQ(head.entry_count, 0u);
        EXPECT_TRUE(untouched_from(b, c.copied)) << c.size;
        EXPECT_EQ(b[c.copied - 1], 0) << "the last copied byte comes from the record";
    }
}

TEST(StatusRecord, SetStatusFormatsCutsAndCounts) {
    // Later checks count from this value, so they hold whatever number of updates came before.
    const std::uint64_t before = copy_status().sequence;
    set_status(0, "running");
    mod_status s = copy_status();
    EXPECT_EQ(s.state, 0);
    EXPECT_STREQ(s.message, "running");
    EXPECT_EQ(s.sequence, before + 1);

    // The prefix has 21 characters, so the whole text would be 171; the message keeps 127, which
    // leaves 106 of the x's.
    const std::string what(150, 'x');
    set_status(2, "stopped by an error: %s", what.c_str());
    s = copy_status();
    EXPECT_EQ(s.state, 2);
    EXPECT_EQ(std::strlen(s.message), 127u);
    EXPECT_EQ(std::string(s.message), ("stopped by an error: " + what).substr(0, 127));
    EXPECT_EQ(s.sequence, before + 2);

    // A null format clears the message yet still counts as an update.
    set_status(2, nullptr);
    s = copy_status();
    EXPECT_EQ(s.state, 2);
    EXPECT_STREQ(s.message, "");
    EXPECT_EQ(s.sequence, before + 3);

    // A copy of 3032 bytes or more carries the sequence at offset 3024.
    auto b = filled_buffer();
    ASSERT_EQ(twmod_status(b.data(), 4096), 1);
    std::uint64_t sequence = 0;
    std::memcpy(&sequence, b.data() + 3024, 8);
    EXPECT_EQ(sequence, before + 3);
}

TEST(StatusRecord, ReadersAlwaysSeeOneWholeUpdate) {
    // Each update writes a message that names its own sequence number; a reader must never see
    // a message of one update with the sequence of another.
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::thread reader([&] {
        std::array<unsigned char, 4096> b;
        while (!stop) {
            if (twmod_status(b.data(), 3032) != 1) continue;
            mod_status s;
            std::memcpy(&s, b.data(), sizeof s);
            // Skips a record left from before the first update of this test, whose message names
            // no sequence.
            if (s.state != 0) continue;
            if (std::string(s.message) != "update " + std::to_string(s.sequence)) ++torn;
        }
    });
    for (int i = 0; i < 20000; ++i) {
        // The next number can be predicted because only this thread writes: at sequence 3 the
        // message is "update 4", and storing it makes the sequence 4.
        const std::uint64_t next = copy_status().sequence + 1;
        set_status(0, "update %llu", static_cast<unsigned long long>(next));
    }
    // The reader loops until it sees this flag, so it must be set before the join.
    stop = true;
    reader.join();
    EXPECT_EQ(torn.load(), 0);
}

} // namespace
