#include "standin/launcher_options.hpp"

namespace tw::standin {
namespace {

bool parse_ms(const std::wstring& text, std::uint64_t& out) {
    if (text.empty() || text.size() > 12) return false;
    std::uint64_t value = 0;
    for (wchar_t c : text) {
        if (c < L'0' || c > L'9') return false;
        value = value * 10 + static_cast<std::uint64_t>(c - L'0');
    }
    if (value > max_run_ms) return false;
    out = value;
    return true;
}

} // namespace

options_result parse_launcher_options(const std::vector<std::wstring>& args) {
    options_result result;
    launcher_options& o = result.options;
    bool only_dlls = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::wstring& a = args[i];
        if (only_dlls || a.size() < 2 || a.compare(0, 2, L"--") != 0) {
            if (a.empty()) {
                result.error = "empty DLL name";
                return result;
            }
            o.dlls.push_back(a);
        } else if (a == L"--") {
            only_dlls = true;
        } else if (a == L"--no-shutdown") {
            o.call_shutdown = false;
        } else if (a == L"--no-unload") {
            o.unload = false;
        } else if (a == L"--run-ms" || a.compare(0, 9, L"--run-ms=") == 0) {
            std::wstring value;
            if (a.size() > 8) {
                value = a.substr(9);
            } else if (i + 1 < args.size()) {
                value = args[++i];
            } else {
                result.error = "--run-ms needs a number of milliseconds";
                return result;
            }
            if (!parse_ms(value, o.run_ms)) {
                result.error = "--run-ms needs a whole number of milliseconds up to 86400000";
                return result;
            }
        } else {
            result.error = "unknown option";
            return result;
        }
    }
    result.ok = true;
    return result;
}

} // namespace tw::standin
