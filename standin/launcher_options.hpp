#pragma once
// The launcher's command line: tidewright64.exe [--run-ms N] [--no-shutdown] [--no-unload]
// [--unload-always] [--stop-order I,J,...] [--after-ms N] [--ready-ms N] [--gone-ms N]
// [--reload-on-change] [--] DLL... Options may come before or between the DLLs; after "--"
// every word is a DLL.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tw::standin {

inline constexpr std::uint64_t default_run_ms = 1000;
inline constexpr std::uint64_t max_run_ms = 24ull * 60 * 60 * 1000;

struct launcher_options {
    std::uint64_t run_ms = default_run_ms; // how long the modules run before they are stopped
    // Longest wait for every mod module to publish its first status before run_ms starts to
    // count; 0: no wait. A loaded machine may need seconds to verify the game.
    std::uint64_t ready_ms = 0;
    bool call_shutdown = true;             // false: unload without twmod_shutdown
    bool unload = true;                    // false: keep the modules until the process ends
    bool unload_always = false;            // true: unload also after shutdown result 3
    // Command-line indexes of the modules to stop first, in this order; the rest follow in
    // reverse load order. Every index names a DLL of the command line, none twice.
    std::vector<std::size_t> stop_order;
    // Time the game keeps running after the last module is stopped, then the after_unload
    // report; none: no wait and no report.
    std::optional<std::uint64_t> after_ms;
    // true: every mod module runs from a copy beside its DLL, and whenever the DLL changes the
    // module is stopped and unloaded as at the end, and the new DLL is loaded (a mod author's
    // rebuild shows at once in the running game).
    bool reload_on_change = false;
    // After each unload, the longest wait until the module has left the process (a module may
    // go a moment after FreeLibrary returns), then a gone: line; none: no wait and no line.
    std::optional<std::uint64_t> gone_ms;
    std::vector<std::wstring> dlls;        // in load order
};

struct options_result {
    bool ok = false;
    launcher_options options;
    std::string error; // why the command line was refused
};

// args: the words after the program name.
options_result parse_launcher_options(const std::vector<std::wstring>& args);

} // namespace tw::standin
