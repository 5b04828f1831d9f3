// SHA-256 on both block engines against hashlib's digests of the generated files.
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/game/file_digest.hpp"
#include "runtime/game/sha256.hpp"
#include "tests/game/digest_test_support.hpp"

namespace tw::game {
namespace {

using testing::load_fixtures;
using testing::read_bytes;

// Each TEST_P below runs once per engine, with GetParam() naming the engine to pass to sha256 or
// sha256_of.
class sha256_engine_test : public ::testing::TestWithParam<sha256_engine> {
protected:
    void SetUp() override {
        // A skip in SetUp also keeps the test body from running. Without it, the SHA instructions
        // would fault on a processor that lacks them.
        if (GetParam() == sha256_engine::sha_ni && !sha_ni_supported()) {
            GTEST_SKIP() << "this processor has no SHA extensions";
        }
    }
};

// Becomes the last part of the test's name, so the results must be unique and hold only letters,
// digits and underscores.
std::string engine_name(const ::testing::TestParamInfo<sha256_engine>& info) {
    return info.param == sha256_engine::sha_ni ? "sha_ni" : "portable";
}

// If a request for one engine were quietly served by the other, the digest tests would still pass
// while checking the same engine twice.
TEST_P(sha256_engine_test, uses_the_engine_asked_for) {
    EXPECT_EQ(sha256(GetParam()).engine(), GetParam());
}

TEST_P(sha256_engine_test, one_shot_matches_hashlib) {
    const auto fixtures = load_fixtures();
    // With an empty list the loop would check nothing and the test would pass, so a minimum count
    // is required first.
    ASSERT_GE(fixtures.size(), 10u) << "fixture list missing: " << testing::fixture_dir();
    for (const auto& f : fixtures) {
        const auto data = read_bytes(f.path);
        // Tells a damaged or cut fixture apart from a wrong digest.
        ASSERT_EQ(data.size(), f.size);
        EXPECT_EQ(to_hex(sha256_of(data.data(), data.size(), GetParam())), f.expected_hex)
            << "size " << f.size;
    }
}

TEST_P(sha256_engine_test, uneven_feeding_matches_hashlib) {
    // Pieces that start and end inside blocks, span several blocks, or are empty.
    const std::size_t pieces[] = {1, 63, 0, 64, 65, 7, 4096, 129, 2, 65536, 55, 1000, 9};
    for (const auto& f : load_fixtures()) {
        const auto data = read_bytes(f.path);
        sha256 hash(GetParam());
        std::size_t fed = 0;
        // i moves on even when the piece is empty and fed stays the same, so the 0 in the list
        // cannot stall the loop. The first pieces, 1 + 63, fill one 64-byte block, the empty piece
        // then falls exactly on the block boundary, and 64 passes as a whole block. An empty file
        // skips the loop, so finish() runs without any update.
        for (std::size_t i = 0; fed < data.size(); ++i) {
            const std::size_t want = pieces[i % std::size(pieces)];
            const std::size_t n = std::min(want, data.size() - fed);
            hash.update(data.data() + fed, n);
            fed += n;
        }
        EXPECT_EQ(to_hex(hash.finish()), f.expected_hex) << "size " << f.size;
    }
}

TEST_P(sha256_engine_test, byte_by_byte_matches_one_shot) {
    std::vector<std::uint8_t> data(300);
    std::mt19937 random(7);
    for (auto& b : data) {
        b = static_cast<std::uint8_t>(random());
    }
    // Walking every size from 0 to 300 meets each possible fill of the last block. The padding
    // needs one 0x80 byte and an 8-byte length, so 55 bytes still fit in one block and 56 need a
    // second.
    for (std::size_t size = 0; size <= data.size(); ++size) {
        sha256 hash(GetParam());
        for (std::size_t i = 0; i < size; ++i) {
            hash.update(&data[i], 1);
        }
        EXPECT_EQ(hash.finish(), sha256_of(data.data(), size, GetParam())) << "size " << size;
    }
}

TEST_P(sha256_engine_test, published_vectors) {
    struct vector_case {
        std::string message;
        const char* digest;
    };
    // The third message is 56 bytes long, the shortest whose padding spills into a second block. A
    // million bytes are exactly 15625 blocks, so there the padding makes up a block of its own.
    const vector_case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(to_hex(sha256_of(c.message.data(), c.message.size(), GetParam())), c.digest)
            << "message of " << c.message.size() << " bytes";
    }
}

// The 17 earlier bytes stay in a partly filled block until finish(). If the chaining state, the
// buffered bytes or the length count survived it, the digest of "abc" would come out different.
TEST_P(sha256_engine_test, finish_starts_over) {
    sha256 hash(GetParam());
    hash.update("some earlier text", 17);
    (void)hash.finish();
    hash.update("abc", 3);
    EXPECT_EQ(to_hex(hash.finish()),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

INSTANTIATE_TEST_SUITE_P(engines, sha256_engine_test,
                         ::testing::Values(sha256_engine::portable, sha256_engine::sha_ni),
                         engine_name);

TEST(sha256_engines, agree_on_random_messages) {
    // This test does not use the fixture, so it needs its own processor check before it asks for
    // sha_ni.
    if (!sha_ni_supported()) {
        GTEST_SKIP() << "this processor has no SHA extensions";
    }
    std::mt19937 random(12345);
    std::vector<std::uint8_t> data(5000);
    for (int round = 0; round < 2000; ++round) {
        const std::size_t size = random() % data.size();
        const std::size_t offset = random() % 16; // unaligned starts too
        for (std::size_t i = 0; i < size; ++i) {
            data[i] = static_cast<std::uint8_t>(random());
        }
        // Keeps offset + n within the buffer: size 4995 at offset 10 is cut to 4990. The range may
        // end in bytes left from an earlier round, which does no harm because both engines hash
        // the same bytes.
        const std::size_t n = std::min(size, data.size() - offset);
        EXPECT_EQ(sha256_of(data.data() + offset, n, sha256_engine::portable),
                  sha256_of(data.data() + offset, n, sha256_engine::sha_ni))
            << "size " << n << " offset " << offset;
    }
}

TEST(sha256_engines, automatic_picks_sha_ni_when_available) {
    EXPECT_EQ(sha256().engine(),
              sha_ni_supported() ? sha256_engine::sha_ni : sha256_engine::portable);
}

TEST(to_hex, writes_two_lower_case_digits_per_byte_in_order) {
    sha256_digest digest{};
    std::mt19937 random(99);
    for (int round = 0; round < 64; ++round) {
        for (auto& b : digest) {
            b = static_cast<std::uint8_t>(random());
        }
        // Fixed values that a formatter easily gets wrong: 0x00 and 0x0a must keep their leading
        // zero, and 0xff must come out in lower case. They sit at the two ends, where a reversed
        // order would show.
        digest[0] = 0x00;
        digest[1] = 0xff;
        digest[31] = 0x0a;
        std::string expected;
        for (const auto b : digest) {
            char two[3];
            std::snprintf(two, sizeof(two), "%02x", static_cast<unsigned>(b));
            expected += two;
        }
        const std::string text = to_hex(digest);
        ASSERT_EQ(text.size(), 64u);
        EXPECT_EQ(text, expected);
    }
}

} // namespace
} // namespace tw::game
