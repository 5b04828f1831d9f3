#pragma once
// The record through which every copy of the runtime in one process shares the digest of the
// game executable: one hash for all mod modules. It lives in a named section of the process
// that any copy, of any runtime version, may find; nothing in it is trusted until it validates
// for the file as it is now. A new layout gets a new version, and with it a new name, so that
// copies of different versions never read each other's records.
#include <cstddef>
#include <cstdint>
#include <optional>

#include "runtime/game/sha256.hpp"

namespace tw::game {

// What identifies one state of one file: the volume, the file on it, its size and its last
// write time (in the platform's 100 ns units). A file replaced, grown or written since gives
// another identity.
struct file_identity {
    std::uint64_t volume_serial = 0;
    std::uint64_t file_id = 0;
    std::uint64_t size = 0;
    std::uint64_t last_write_time = 0;
    bool operator==(const file_identity&) const = default;
};

inline constexpr std::uint32_t shared_digest_magic = 0x44475754; // "TWGD"
inline constexpr std::uint32_t shared_digest_version = 1;

// Plain data at fixed offsets; the layout of version 1.
struct shared_digest_record {
    std::uint32_t magic;
    std::uint32_t version;
    std::uint32_t size;       // sizeof(shared_digest_record)
    std::uint32_t process_id; // the process the record belongs to
    file_identity identity;   // the file state the digest was computed from
    std::uint8_t digest[32];
    // SHA-256 of every byte above: a record garbled, torn by a holder that ended in the middle
    // of writing it, or written by anything that does not know the rule, does not validate.
    std::uint8_t check[32];
    // Whole-file hashes made in this process by every copy (diagnostics and tests); outside
    // the check, since it counts passes whether the record validated or not.
    std::uint64_t hash_passes;
};
static_assert(sizeof(shared_digest_record) == 120);
static_assert(offsetof(shared_digest_record, check) == 80);

// Writes a valid record for this digest of the file state, keeping hash_passes.
void seal_record(shared_digest_record& record, std::uint32_t process_id, const file_identity& identity,
                 const sha256_digest& digest) noexcept;

// The digest the record holds when it validates for this process and this file state;
// nothing otherwise.
std::optional<sha256_digest> trusted_digest(const shared_digest_record& record, std::uint32_t process_id,
                                            const file_identity& identity) noexcept;

// The named section and the named mutex guarding it, for process id pid, written
// NUL-terminated into out (capacity in wide characters); false when they do not fit.
//   "Local\tw_mods_game_digest_v1_<pid>"  and  "Local\tw_mods_game_digest_lock_v1_<pid>"
bool shared_digest_section_name(std::uint32_t pid, wchar_t* out, std::size_t capacity) noexcept;
bool shared_digest_lock_name(std::uint32_t pid, wchar_t* out, std::size_t capacity) noexcept;

} // namespace tw::game
