#pragma once
// Identifying the running executable and checking one mapped function of it.
#include <cstdint>
#include <string>

#include "runtime/game/game_context.hpp"

namespace tw::game {

// true when the file name part of path (after the last '\' or '/'), lower-cased, is exactly
// "server64.exe". Every other name is the client.
bool is_server_executable(const std::wstring& path);

// Checks one mapping entry in the running game at report.module_base + rva (no translation:
// the rva belongs to the build being checked) and counts it. On a mismatch, an unparsable
// signature or unreadable bytes, the reason becomes "signature does not match: " + name.
bool check_entry(game_context& context, const char* name, std::uint32_t rva, const char* signature,
                 std::uint64_t signature_length);

} // namespace tw::game
