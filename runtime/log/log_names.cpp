/*
 * Derives file and mutex names purely from its arguments, so modules passing the same path or
 * process id arrive at the same name without exchanging anything. The executable check takes the
 * file name first, then compares it.
 */
#include "runtime/log/log_names.hpp"

#include <cstdint>

namespace tw::log {

std::wstring_view executable_file_name(std::wstring_view path) {
    const auto cut = path.find_last_of(L"\\/");
    return cut == std::wstring_view::npos ? path : path.substr(cut + 1);
}

bool is_rotating_executable(std::wstring_view path) {
    std::wstring name(executable_file_name(path));
    for (auto& c : name)
        if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
    return name == client_executable || name == server_executable;
}

std::wstring old_log_path(std::wstring_view log_path) {
    // The last dot counts: "tidewright_mods.log" becomes "tidewright_mods.old.log".
    const auto dot = log_path.rfind(L'.');
    std::wstring old(dot == std::wstring_view::npos ? log_path : log_path.substr(0, dot));
    old += old_log_suffix;
    return old;
}

std::wstring session_mutex_name(unsigned long process_id) {
    return std::wstring(session_mutex_prefix) + std::to_wstring(process_id);
}

bool append_mutex_name(std::wstring_view folded_path, wchar_t* out, std::size_t capacity) noexcept {
    constexpr std::size_t prefix_units = sizeof append_mutex_prefix / sizeof append_mutex_prefix[0] - 1;
    constexpr std::size_t digits = 16;
    // The prefix has 25 units, so with 16 digits and the NUL the buffer needs at least 42; on
    // failure nothing is written.
    if (out == nullptr || folded_path.empty() || capacity < prefix_units + digits + 1) return false;
    std::uint64_t hash = 0xcbf29ce484222325ull;
    for (const wchar_t unit : folded_path) {
        const auto value = static_cast<std::uint16_t>(unit);
        for (const std::uint8_t byte : {static_cast<std::uint8_t>(value & 0xFF), static_cast<std::uint8_t>(value >> 8)}) {
            hash ^= byte;
            hash *= 0x100000001b3ull;
        }
    }
    for (std::size_t i = 0; i < prefix_units; ++i) out[i] = append_mutex_prefix[i];
    constexpr wchar_t hex[] = L"0123456789abcdef";
    // Shifts run from 60 down to 0, highest digit first, so leading zeros stay and the name's
    // length is fixed.
    for (std::size_t i = 0; i < digits; ++i) out[prefix_units + i] = hex[(hash >> (60 - 4 * i)) & 0xF];
    out[prefix_units + digits] = L'\0';
    return true;
}

} // namespace tw::log
