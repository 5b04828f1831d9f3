// The shared digest record's rule: a sealed record gives its digest back only for the same
// process and the same file state, and any byte changed in the part the check covers, or in
// the check itself, makes it untrusted.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <cwchar>
#include <string>

#include "runtime/game/shared_digest_record.hpp"

namespace tw::game {
namespace {

constexpr std::uint32_t pid = 4242;
// The values stand in the order volume serial, file id, size, last write time. None is 0, so none
// matches a zeroed record by chance.
const file_identity identity{0x5A000000, 0xA72547, 248916, 0x01DD912123B459E2};

// Gives 3, 10, 17 and so on up to 220 at index 31. No value repeats, so a shifted or swapped byte
// shows up in a comparison.
sha256_digest some_digest() {
    sha256_digest d;
    for (std::size_t i = 0; i < d.size(); ++i) d[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return d;
}

// Returns a fresh copy on each call, so a test can damage its record without affecting another.
shared_digest_record sealed() {
    shared_digest_record r{};
    seal_record(r, pid, identity, some_digest());
    return r;
}

TEST(SharedDigestRecord, SealedRecordGivesItsDigestForTheSameFileState) {
    const auto digest = trusted_digest(sealed(), pid, identity);
    ASSERT_TRUE(digest.has_value());
    EXPECT_EQ(*digest, some_digest());
}

TEST(SharedDigestRecord, SealingKeepsTheCountOfPasses) {
    shared_digest_record r{};
    r.hash_passes = 3;
    seal_record(r, pid, identity, some_digest());
    EXPECT_EQ(r.hash_passes, 3u);
    // The count can change after sealing without the record being sealed again, so counting a pass
    // does not cost the record its trust.
    r.hash_passes = 99; // outside the check
    EXPECT_TRUE(trusted_digest(r, pid, identity).has_value());
}

TEST(SharedDigestRecord, EmptyRecordIsNotTrusted) {
    EXPECT_FALSE(trusted_digest(shared_digest_record{}, pid, identity).has_value());
    // Process id 0 and an all-zero identity equal the fields of a zeroed record, so comparing
    // those alone would accept it. The refusal has to come from the record's other fields.
    EXPECT_FALSE(trusted_digest(shared_digest_record{}, 0, file_identity{}).has_value());
}

TEST(SharedDigestRecord, AnotherProcessOrFileStateIsNotTrusted) {
    const shared_digest_record r = sealed();
    EXPECT_FALSE(trusted_digest(r, pid + 1, identity).has_value());
    for (int field = 0; field < 4; ++field) {
        // Copied anew in each round so that exactly one field differs, for example size 248917
        // instead of 248916. This shows that each field is compared by itself.
        file_identity other = identity;
        (field == 0 ? other.volume_serial : field == 1 ? other.file_id : field == 2 ? other.size : other.last_write_time) += 1;
        EXPECT_FALSE(trusted_digest(r, pid, other).has_value()) << "field " << field;
    }
}

// field doubles as the last part of the test's name, and offset counts bytes from the start of the
// record.
struct garble_case {
    const char* field;
    std::size_t offset;
};

class SharedDigestRecordGarbled : public ::testing::TestWithParam<garble_case> {};

TEST_P(SharedDigestRecordGarbled, OneChangedByteIsNotTrusted) {
    // XOR with a non-zero value always changes the byte. The first digest byte, 0x03, becomes
    // 0x02, 0x83 and 0xFC: the lowest bit, the highest bit, then all eight.
    for (const std::uint8_t flip : {0x01, 0x80, 0xFF}) {
        // Sealed again for each flip; otherwise the changes would add up in one record.
        shared_digest_record r = sealed();
        reinterpret_cast<std::uint8_t*>(&r)[GetParam().offset] ^= flip;
        EXPECT_FALSE(trusted_digest(r, pid, identity).has_value()) << GetParam().field << " ^ " << int(flip);
    }
}

// A record whose fields were set right by something that does not know the check.
TEST(SharedDigestRecord, RecordWrittenWithoutTheCheckIsNotTrusted) {
    // The check stays zeroed here while the fields set below are all correct, so only the check
    // can give the record away.
    shared_digest_record forged{};
    forged.magic = shared_digest_magic;
    forged.version = shared_digest_version;
    forged.size = sizeof(shared_digest_record);
    forged.process_id = pid;
    forged.identity = identity;
    std::memcpy(forged.digest, some_digest().data(), 32);
    EXPECT_FALSE(trusted_digest(forged, pid, identity).has_value());
    // Its check taken from a record of another digest.
    sha256_digest other = some_digest();
    // The donor differs from the forged record in one bit of the digest, 3 becoming 2. Its check
    // is genuine for its own contents, so the refusal shows that the check depends on the digest
    // and cannot be moved between records.
    other[0] ^= 1;
    shared_digest_record donor{};
    seal_record(donor, pid, identity, other);
    std::memcpy(forged.check, donor.check, 32);
    EXPECT_FALSE(trusted_digest(forged, pid, identity).has_value());
}

// The identity offsets are its four 8-byte steps, with + 31 reaching the last byte of
// last_write_time. digest and check are 32 bytes each, so + 0 and + 31 test both ends, where a
// check covering too short a range would miss a change.
INSTANTIATE_TEST_SUITE_P(
    Fields, SharedDigestRecordGarbled,
    ::testing::Values(garble_case{"magic", offsetof(shared_digest_record, magic)},
                      garble_case{"version", offsetof(shared_digest_record, version)},
                      garble_case{"size", offsetof(shared_digest_record, size)},
                      garble_case{"process_id", offsetof(shared_digest_record, process_id)},
                      garble_case{"volume_serial", offsetof(shared_digest_record, identity) + 0},
                      garble_case{"file_id", offsetof(shared_digest_record, identity) + 8},
                      garble_case{"file_size", offsetof(shared_digest_record, identity) + 16},
                      garble_case{"last_write_time", offsetof(shared_digest_record, identity) + 31},
                      garble_case{"digest_first", offsetof(shared_digest_record, digest)},
                      garble_case{"digest_last", offsetof(shared_digest_record, digest) + 31},
                      garble_case{"check_first", offsetof(shared_digest_record, check)},
                      garble_case{"check_last", offsetof(shared_digest_record, check) + 31}),
    [](const auto& info) { return std::string(info.param.field); });

TEST(SharedDigestRecord, NamesCarryTheVersionAndThePid) {
    wchar_t out[64];
    ASSERT_TRUE(shared_digest_section_name(1234, out, 64));
    EXPECT_EQ(std::wstring(out), L"Local\\tw_mods_game_digest_v1_1234");
    // The largest 32-bit id gives the longest name, 44 characters and the terminator, which fits
    // the 64 available.
    ASSERT_TRUE(shared_digest_lock_name(4294967295u, out, 64));
    EXPECT_EQ(std::wstring(out), L"Local\\tw_mods_game_digest_lock_v1_4294967295");
    // A buffer too small for the whole name gives false. A shortened name could lose the process
    // id, and different processes would then meet on the same object.
    EXPECT_FALSE(shared_digest_lock_name(1234, out, 10));
    EXPECT_FALSE(shared_digest_section_name(1234, nullptr, 64));
}

} // namespace
} // namespace tw::game
