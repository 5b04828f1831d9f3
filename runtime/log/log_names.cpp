#include "runtime/log/log_names.hpp"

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
    const auto dot = log_path.rfind(L'.');
    std::wstring old(dot == std::wstring_view::npos ? log_path : log_path.substr(0, dot));
    old += old_log_suffix;
    return old;
}

std::wstring session_mutex_name(unsigned long process_id) {
    return std::wstring(session_mutex_prefix) + std::to_wstring(process_id);
}

} // namespace tw::log
