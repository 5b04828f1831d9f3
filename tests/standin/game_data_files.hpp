#pragma once
// Reads the data tables the stand-in executables are generated from, for tests and probes
// that check the images independently of the generator.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tw::standin_test {

struct mapping_row {
    std::string name;
    std::uint32_t rva = 0;
    std::array<int, 16> signature{}; // byte value, or -1 for a wildcard
};

struct translation_row {
    std::uint32_t from = 0;
    std::uint32_t to = 0;
    std::uint32_t length = 0;
};

// with_group: the client table has a group column before the signature.
bool read_mapping(const std::string& path, bool with_group, std::vector<mapping_row>& rows,
                  std::string& error);
bool read_translation(const std::string& path, std::vector<translation_row>& rows, std::string& error);

// The server RVA of a client RVA, or nothing when it has none.
std::optional<std::uint32_t> translate(const std::vector<translation_row>& rows, std::uint32_t rva);

} // namespace tw::standin_test
