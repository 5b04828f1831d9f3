// The settings-file matcher and the variable rule over any bytes, against a plain restatement
// of the rule: the first "\"hideConsole\"", the first ':' after it, blanks, then "true".
#include "runtime/log/hide_console_rules.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

bool reference(const char* p, std::size_t n) {
    const char key[] = "\"hideConsole\"";
    const std::size_t k = sizeof key - 1;
    for (std::size_t i = 0; i + k <= n; ++i) {
        if (std::memcmp(p + i, key, k) != 0) continue;
        std::size_t j = i;
        while (j < n && p[j] != ':') ++j;
        if (j == n) return false;
        ++j;
        while (j < n && (p[j] == ' ' || p[j] == '\t' || p[j] == '\r' || p[j] == '\n')) ++j;
        return n - j >= 4 && std::memcmp(p + j, "true", 4) == 0;
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // An exact-size copy: a read past the end is caught.
    const std::vector<char> bytes(data, data + size);
    const char* p = bytes.empty() ? nullptr : bytes.data();
    if (tw::log::settings_say_hide(p, size) != (p != nullptr && reference(p, size))) {
        std::fprintf(stderr, "settings_say_hide disagrees with the rule\n");
        std::abort();
    }
    std::vector<wchar_t> value(tw::log::hide_variable_units, 0);
    for (std::size_t i = 0; i < size && i < value.size(); ++i) value[i] = static_cast<wchar_t>(data[i]);
    const unsigned long length = size == 0 ? 0 : data[0] % 12;
    const bool expected = length >= 1 && length < tw::log::hide_variable_units && value[0] == L'1';
    if (tw::log::hide_variable_says_hide(value.data(), length) != expected) {
        std::fprintf(stderr, "hide_variable_says_hide disagrees with the rule\n");
        std::abort();
    }
    return 0;
}
