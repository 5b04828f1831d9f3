/*
 * Parses tab-separated tables into rows of numbers and signatures, and maps addresses through the
 * ranges read. Both readers clear the caller's vector, then pass a callback to one shared line
 * loop, which drops the header, checks the column count and turns a rejected row into an error
 * naming file and line. Rows accepted before a bad one stay in the vector, so it counts only when
 * the reader returned true. The lookup needs ranges in ascending order, which nothing here sorts
 * or checks.
 */
#include "tests/standin/game_data_files.hpp"

#include <fstream>
#include <sstream>

namespace tw::standin_test {
namespace {

std::vector<std::string> split_tabs(const std::string& line) {
    std::vector<std::string> fields;
    std::string field;
    std::istringstream in(line);
    while (std::getline(in, field, '\t')) fields.push_back(field);
    // getline yields no field after a final tab, so "a<tab>" would come out as one field instead
    // of two and miscount the columns.
    if (!line.empty() && line.back() == '\t') fields.emplace_back();
    return fields;
}

bool parse_number(const std::string& text, std::uint32_t& out) {
    try {
        std::size_t used = 0;
        // Base 0 takes the base from the prefix: "0x10" is 16, "10" is ten, "010" is eight. Empty
        // text throws and ends as false.
        const unsigned long long v = std::stoull(text, &used, 0);
        if (used != text.size() || v > 0xFFFFFFFFull) return false;
        out = static_cast<std::uint32_t>(v);
        return true;
    } catch (...) {
        return false;
    }
}

bool parse_signature(const std::string& text, std::array<int, 16>& out) {
    // 16 tokens of two characters and 15 single spaces: 32 + 15 = 47.
    if (text.size() != 47) return false;
    for (std::size_t i = 0; i < 16; ++i) {
        const std::string token = text.substr(i * 3, 2);
        if (i < 15 && text[i * 3 + 2] != ' ') return false;
        if (token == "??") {
            out[i] = -1;
            continue;
        }
        std::uint32_t v = 0;
        if (!parse_number("0x" + token, v)) return false;
        out[i] = static_cast<int>(v);
    }
    return true;
}

// Calls row(fields) for every line after the header.
template <typename F>
bool read_rows(const std::string& path, std::size_t columns, std::string& error, F row) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot open " + path;
        return false;
    }
    std::string line;
    std::getline(in, line); // header
    for (std::size_t number = 2; std::getline(in, line); ++number) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        const std::vector<std::string> fields = split_tabs(line);
        if (fields.size() != columns || !row(fields)) {
            error = path + ":" + std::to_string(number) + ": bad row";
            return false;
        }
    }
    return true;
}

} // namespace

bool read_mapping(const std::string& path, bool with_group, std::vector<mapping_row>& rows,
                  std::string& error) {
    rows.clear();
    return read_rows(path, with_group ? 5 : 4, error, [&](const std::vector<std::string>& f) {
        mapping_row r;
        r.name = f[0];
        if (!parse_number(f[1], r.rva) || !parse_signature(f.back(), r.signature)) return false;
        rows.push_back(r);
        return true;
    });
}

bool read_translation(const std::string& path, std::vector<translation_row>& rows, std::string& error) {
    rows.clear();
    return read_rows(path, 3, error, [&](const std::vector<std::string>& f) {
        translation_row r;
        if (!parse_number(f[0], r.from) || !parse_number(f[1], r.to) || !parse_number(f[2], r.length))
            return false;
        rows.push_back(r);
        return true;
    });
}

// Binary search over half-open ranges. With from=0x1000, to=0x5000, length=0x100, the RVA 0x1010
// gives 0x5010, while 0x1100 is already outside and the search moves right. The first test keeps
// the subtraction from wrapping below zero.
std::optional<std::uint32_t> translate(const std::vector<translation_row>& rows, std::uint32_t rva) {
    std::size_t lo = 0, hi = rows.size();
    while (lo < hi) {
        const std::size_t mid = (lo + hi) / 2;
        if (rva < rows[mid].from)
            hi = mid;
        else if (rva - rows[mid].from < rows[mid].length)
            return rows[mid].to + (rva - rows[mid].from);
        else
            lo = mid + 1;
    }
    return std::nullopt;
}

} // namespace tw::standin_test
