/*
 * Turns the words of the command line into a launcher_options, or into a refusal with its reason.
 * parse_launcher_options walks the words once from left to right; is_option recognises an option
 * that takes a value, option_value fetches that value and may step the index past the next word,
 * and the number parsers convert it. Checks that involve several options or the DLL count wait
 * until the walk is over, so word order does not affect them.
 */
#include "standin/launcher_options.hpp"

#include <algorithm>

namespace tw::standin {
namespace {

// At most 12 digits are accepted, so value stays below 10^12 and cannot overflow 64 bits before it
// is compared with max. Signs, spaces and an empty text are refused, and out is written only on
// success.
bool parse_number(const std::wstring& text, std::uint64_t max, std::uint64_t& out) {
    if (text.empty() || text.size() > 12) return false;
    std::uint64_t value = 0;
    for (wchar_t c : text) {
        if (c < L'0' || c > L'9') return false;
        value = value * 10 + static_cast<std::uint64_t>(c - L'0');
    }
    if (value > max) return false;
    out = value;
    return true;
}

// "I,J,..." of decimal indexes; the DLL count is checked once every word is read.
bool parse_index_list(const std::wstring& text, std::vector<std::size_t>& out) {
    std::vector<std::size_t> list;
    std::size_t from = 0;
    for (;;) {
        const std::size_t comma = text.find(L',', from);
        const std::wstring word = text.substr(from, comma == std::wstring::npos ? std::wstring::npos : comma - from);
        std::uint64_t index = 0;
        // An empty word fails here, so "1,,2" and "1," are refused and a list that succeeds has at
        // least one index; sorted.back() in parse_launcher_options relies on that.
        if (!parse_number(word, 1'000'000, index)) return false;
        list.push_back(static_cast<std::size_t>(index));
        if (comma == std::wstring::npos) break;
        from = comma + 1;
    }
    out = std::move(list);
    return true;
}

// An option's value: "--name=value" or the next word. False when there is none.
bool option_value(const std::vector<std::wstring>& args, std::size_t& i, std::size_t name_length,
                  std::wstring& value) {
    const std::wstring& a = args[i];
    // is_option has already matched, so a longer word has its '=' at name_length: "--run-ms=500"
    // with length 8 gives "500". "--run-ms=" gives an empty value, which the parsers refuse.
    if (a.size() > name_length) {
        value = a.substr(name_length + 1);
        return true;
    }
    if (i + 1 >= args.size()) return false;
    // Moves the caller's i, so its loop does not take the value for a DLL name.
    value = args[++i];
    return true;
}

bool is_option(const std::wstring& word, const std::wstring& name) {
    return word == name || (word.size() > name.size() && word.compare(0, name.size(), name) == 0 &&
                            word[name.size()] == L'=');
}

} // namespace

options_result parse_launcher_options(const std::vector<std::wstring>& args) {
    options_result result;
    launcher_options& o = result.options;
    auto refuse = [&](const char* why) {
        result.error = why;
        return result;
    };
    bool only_dlls = false;
    bool stop_order_given = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::wstring& a = args[i];
        std::wstring value;
        if (only_dlls || a.size() < 2 || a.compare(0, 2, L"--") != 0) {
            if (a.empty()) return refuse("empty DLL name");
            o.dlls.push_back(a);
        } else if (a == L"--") {
            only_dlls = true;
        } else if (a == L"--no-shutdown") {
            o.call_shutdown = false;
        } else if (a == L"--no-unload") {
            o.unload = false;
        } else if (a == L"--unload-always") {
            o.unload_always = true;
        } else if (a == L"--reload-on-change") {
            o.reload_on_change = true;
        } else if (is_option(a, L"--run-ms")) {
            if (!option_value(args, i, 8, value)) return refuse("--run-ms needs a number of milliseconds");
            if (!parse_number(value, max_run_ms, o.run_ms))
                return refuse("--run-ms needs a whole number of milliseconds up to 86400000");
        } else if (is_option(a, L"--ready-ms")) {
            if (!option_value(args, i, 10, value) || !parse_number(value, max_run_ms, o.ready_ms))
                return refuse("--ready-ms needs a whole number of milliseconds up to 86400000");
        } else if (is_option(a, L"--after-ms")) {
            // Parsed into a local because after_ms is optional: a given 0 stays distinct from
            // none.
            std::uint64_t ms = 0;
            if (!option_value(args, i, 10, value) || !parse_number(value, max_run_ms, ms))
                return refuse("--after-ms needs a whole number of milliseconds up to 86400000");
            o.after_ms = ms;
        } else if (is_option(a, L"--gone-ms")) {
            std::uint64_t ms = 0;
            if (!option_value(args, i, 9, value) || !parse_number(value, max_run_ms, ms))
                return refuse("--gone-ms needs a whole number of milliseconds up to 86400000");
            o.gone_ms = ms;
        } else if (is_option(a, L"--stop-order")) {
            if (!option_value(args, i, 12, value) || !parse_index_list(value, o.stop_order))
                return refuse("--stop-order needs DLL indexes separated by commas");
            stop_order_given = true;
        } else {
            return refuse("unknown option");
        }
    }
    if (o.unload_always && !o.unload) return refuse("--unload-always and --no-unload contradict each other");
    if (o.reload_on_change && !o.unload) return refuse("--reload-on-change and --no-unload contradict each other");
    if (stop_order_given) {
        // Sorting a copy keeps the requested order in o.stop_order. For "2,0,2" the copy is 0,2,2,
        // whose equal neighbours are refused; its last element is the largest index, so one
        // comparison with the DLL count covers the whole list.
        std::vector<std::size_t> sorted = o.stop_order;
        std::sort(sorted.begin(), sorted.end());
        if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end())
            return refuse("--stop-order names a DLL twice");
        if (sorted.back() >= o.dlls.size()) return refuse("--stop-order names an index without a DLL");
    }
    result.ok = true;
    return result;
}

} // namespace tw::standin
