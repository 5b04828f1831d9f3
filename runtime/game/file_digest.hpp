#pragma once
// The SHA-256 digest of a whole file, as 64 lower-case hexadecimal characters.
#include <string>

#include "runtime/game/sha256.hpp"

namespace tw::game {

// Two characters per byte, high half first, from "0123456789abcdef".
std::string to_hex(const sha256_digest& digest);

// Reads the file in 65536-byte chunks, sharing it with other readers and writers.
// true: digest_hex holds the 64-character digest, error is empty.
// false: error is "file not readable" (missing, a folder, locked against reading) or
// "read error" (reading stopped before the end); digest_hex is empty.
bool sha256_file(const std::wstring& path, std::string& digest_hex, std::string& error);

// The same with a chosen block engine (tests and benchmarks).
bool sha256_file(const std::wstring& path, std::string& digest_hex, std::string& error,
                 sha256_engine engine);

} // namespace tw::game
