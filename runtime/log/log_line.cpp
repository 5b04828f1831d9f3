// tw::mod::log, the line builder and the per-line output of one module.
#include "runtime/log/log_line.hpp"

#include "tw/mod.hpp"
#include "runtime/log/line_format.hpp"
#include "runtime/log/log.hpp"
#include "runtime/log/log_file.hpp"
#include "runtime/log/log_state.hpp"
#include "runtime/log/measured_format.hpp"

#include <windows.h>

#include <algorithm>
#include <climits>
#include <cstdarg>

namespace tw::log {

constinit tw::checked_mutex log_lock;

namespace {
// Guarded by log_lock. Empty until the module sets its name, which is at most
// max_module_name bytes. A fixed buffer: std::string is constant-initialised by GCC but not by
// every compiler a mod may build the runtime with (clang 14).
constinit char log_prefix[mod::detail::max_module_name] = {};
constinit std::size_t log_prefix_length = 0;
constinit bool log_prefix_set = false;

// The name this module's twmod_name export answers, for lines logged before the prefix is
// set (from a mod's static constructors, say); empty for a DLL or program without it.
std::string own_module_name() {
    HMODULE self = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCWSTR>(reinterpret_cast<void*>(&own_module_name)), &self))
        return {};
    using name_function = const char* (*)();
    const auto name = reinterpret_cast<name_function>(reinterpret_cast<void*>(GetProcAddress(self, "twmod_name")));
    const char* text = name != nullptr ? name() : nullptr;
    return text != nullptr ? std::string(text) : std::string();
}
} // namespace

void set_log_prefix(const char* prefix, std::size_t length) {
    const std::string_view value = prefix != nullptr ? std::string_view(prefix, length)
                                                     : std::string_view();
    const std::size_t length_kept = std::min(value.size(), sizeof log_prefix);
    tw::checked_lock guard(log_lock);
    std::copy_n(value.data(), length_kept, log_prefix);
    log_prefix_length = length_kept;
    log_prefix_set = true;
}

std::wstring to_utf16(std::string_view text) {
    if (text.empty() || text.size() > static_cast<std::size_t>(INT_MAX)) return {};
    const int count = static_cast<int>(text.size());
    const int needed = MultiByteToWideChar(CP_UTF8, 0, text.data(), count, nullptr, 0);
    std::wstring wide(needed > 0 ? static_cast<std::size_t>(needed) : 0, L'\0');
    if (needed > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), count, wide.data(), needed);
    return wide;
}

std::string to_utf8(std::wstring_view text) {
    if (text.empty() || text.size() > static_cast<std::size_t>(INT_MAX)) return {};
    const int count = static_cast<int>(text.size());
    const int needed = WideCharToMultiByte(CP_UTF8, 0, text.data(), count, nullptr, 0, nullptr, nullptr);
    if (needed <= 0) return {};
    std::string bytes(static_cast<std::size_t>(needed), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), count, bytes.data(), needed, nullptr, nullptr);
    return bytes;
}

void emit_line(std::string_view line) {
    tw::checked_lock guard(log_lock);
    if (console_out != nullptr) {
        const std::wstring wide = to_utf16(line);
        DWORD written = 0;
        WriteConsoleW(console_out, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
    }
    append_to_log(line);
}

void write_log_line(const char* format, ...) {
    if (format == nullptr) return;
    std::va_list args;
    va_start(args, format);
    std::string text;
    try {
        text = format_measured_v(format, args);
    } catch (...) {
        va_end(args);
        throw;
    }
    va_end(args);

    SYSTEMTIME now{};
    GetLocalTime(&now);
    const std::string time_part = format_time_part(now.wHour, now.wMinute, now.wSecond);

    std::string prefix;
    bool prefix_set = false;
    {
        tw::checked_lock guard(log_lock);
        prefix.assign(log_prefix, log_prefix_length);
        prefix_set = log_prefix_set;
    }
    if (!prefix_set) prefix = own_module_name();
    emit_line(build_log_line(time_part, prefix, text));
}

} // namespace tw::log

namespace tw::mod {

void log(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    std::string message;
    try {
        message = tw::log::format_measured_v(format, args);
    } catch (...) {
        va_end(args);
        throw;
    }
    va_end(args);
    // The message is an argument, never a format: a "%" in it is written as it stands.
    tw::log::write_log_line("%s\n", message.c_str());
}

} // namespace tw::mod
