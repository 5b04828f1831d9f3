/*
 * Fills and validates the record through which modules of one process share a file digest, and
 * formats the names its section and lock are found by. Sealing stores the process id, file
 * identity and digest, then a checksum over the bytes ahead of the check field; validation
 * compares the same fields and recomputes that checksum before it hands the digest out. No
 * function here takes the lock, so whoever works on the shared record must hold it.
 */
#include "runtime/game/shared_digest_record.hpp"

#include <cstring>
#include <cwchar>

namespace tw::game {
namespace {

// Stops where check begins, as a checksum covering its own bytes could not be reproduced.
sha256_digest check_of(const shared_digest_record& record) noexcept {
    return sha256_of(&record, offsetof(shared_digest_record, check));
}

bool format_name(const wchar_t* pattern, std::uint32_t pid, wchar_t* out, std::size_t capacity) noexcept {
    if (out == nullptr || capacity == 0) return false;
    const int written = std::swprintf(out, capacity, pattern, static_cast<unsigned long>(pid));
    // swprintf returns a negative value when the text and its terminator don't fit, so a cut-off
    // name counts as failure.
    return written > 0 && static_cast<std::size_t>(written) < capacity;
}

} // namespace

void seal_record(shared_digest_record& record, std::uint32_t process_id, const file_identity& identity,
                 const sha256_digest& digest) noexcept {
    // The pass counter survives the wipe: saved here, restored last.
    const std::uint64_t passes = record.hash_passes;
    record = shared_digest_record{};
    record.magic = shared_digest_magic;
    record.version = shared_digest_version;
    record.size = sizeof(shared_digest_record);
    record.process_id = process_id;
    record.identity = identity;
    std::memcpy(record.digest, digest.data(), digest.size());
    // Taken once the fields above are final; changing one of them later would invalidate the
    // record.
    const sha256_digest check = check_of(record);
    std::memcpy(record.check, check.data(), check.size());
    record.hash_passes = passes;
}

std::optional<sha256_digest> trusted_digest(const shared_digest_record& record, std::uint32_t process_id,
                                            const file_identity& identity) noexcept {
    // Cheap comparisons first; a changed file or another process's id ends here without hashing.
    if (record.magic != shared_digest_magic || record.version != shared_digest_version ||
        record.size != sizeof(shared_digest_record) || record.process_id != process_id || !(record.identity == identity))
        return std::nullopt;
    const sha256_digest check = check_of(record);
    if (std::memcmp(check.data(), record.check, check.size()) != 0) return std::nullopt;
    sha256_digest digest;
    std::memcpy(digest.data(), record.digest, digest.size());
    return digest;
}

bool shared_digest_section_name(std::uint32_t pid, wchar_t* out, std::size_t capacity) noexcept {
    return format_name(L"Local\\tw_mods_game_digest_v1_%lu", pid, out, capacity);
}

// Differs from the section's name because mutexes and sections share one namespace, where a name
// can belong to only one kind of object.
bool shared_digest_lock_name(std::uint32_t pid, wchar_t* out, std::size_t capacity) noexcept {
    return format_name(L"Local\\tw_mods_game_digest_lock_v1_%lu", pid, out, capacity);
}

} // namespace tw::game
