/*
 * Formats report lines, converts UTF-16 text to UTF-8 and looks up Win32 error texts. Formatting
 * and conversion each run twice, first to measure and then to fill a buffer of that size, so long
 * text is not cut. system_message sends its wide text through to_utf8 and then flattens it for use
 * inside a line. A failed measurement gives no line or an empty string.
 */
#include "standin/console_output.hpp"

#include <windows.h>

#include <cstdarg>
#include <cstdio>
#include <vector>

namespace tw::standin {

void out_line(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list again;
    // Measuring uses up args, so the second pass needs its own copy.
    va_copy(again, args);
    const int length = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    if (length < 0) {
        va_end(again);
        return;
    }
    // For "ab" length is 2 and the buffer 4: vsnprintf's terminator lands at index 2, the line
    // feed replaces it, and 3 bytes go out.
    std::vector<char> line(static_cast<std::size_t>(length) + 2);
    std::vsnprintf(line.data(), line.size(), format, again);
    va_end(again);
    line[static_cast<std::size_t>(length)] = '\n';
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    if (out == nullptr || out == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    WriteFile(out, line.data(), static_cast<DWORD>(length + 1), &written, nullptr);
}

std::string to_utf8(const wchar_t* text) {
    if (text == nullptr || *text == L'\0') return {};
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (bytes <= 1) return {};
    std::string out(static_cast<std::size_t>(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), bytes, nullptr, nullptr);
    out.resize(static_cast<std::size_t>(bytes - 1));
    return out;
}

std::string system_message(unsigned long code) {
    wchar_t* buffer = nullptr;
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text = n != 0 ? to_utf8(buffer) : std::string();
    if (buffer != nullptr) LocalFree(buffer);
    for (char& c : text)
        if (c == '\r' || c == '\n') c = ' ';
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

} // namespace tw::standin
