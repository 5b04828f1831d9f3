#pragma once
// The digest of the game executable, computed once per process and per file state and shared
// by every mod module in it (each with its own copy of the runtime) through a named record.
// A later module checks the file's identity against the record and takes the digest from it;
// a record that does not validate, or a file that changed, is hashed again.
#include <cstdint>
#include <string>

namespace tw::game {

// Like sha256_file (the same texts: "file not readable", "read error"), through the process's
// shared record. hashed, when given, tells whether this call read the whole file.
bool shared_file_digest(const std::wstring& path, std::string& digest_hex, std::string& error,
                        bool* hashed = nullptr);

// What the process's record holds, for tests and benchmarks.
struct shared_digest_state {
    bool present = false;        // the record exists in this process
    bool valid_for_path = false; // it validates for the file at the path as it is now
    std::uint64_t hash_passes = 0;
    std::string digest_hex;      // when valid_for_path
};
shared_digest_state read_shared_digest(const std::wstring& path);

// For tests and benchmarks: empties the record, so that the next module hashes again.
void discard_shared_digest() noexcept;

} // namespace tw::game
