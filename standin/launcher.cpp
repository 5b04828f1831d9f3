#include "standin/launcher.hpp"

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "standin/console_output.hpp"
#include "standin/dll_watch.hpp"
#include "standin/game_state_check.hpp"
#include "tw/launcher.h"

namespace tw::standin {
namespace {

using probe_fn = int (*)();

// One DLL of the command line.
struct loaded_dll {
    std::size_t index = 0;
    std::string path;        // as given, UTF-8
    std::wstring wide_path;  // as given
    HMODULE module = nullptr;
    bool is_mod = false;     // exports at least one twmod_ function
    std::string name = "-";  // twmod_name's text
    twmod_status_fn status = nullptr;
    twmod_shutdown_fn shutdown = nullptr;
    probe_fn probe = nullptr;
    probe_fn probe_final = nullptr;
    // Last status printed, to print changes only.
    bool printed_status = false;
    bool last_available = false;
    std::int32_t last_state = 0;
    std::string last_message;
    // --reload-on-change: the DLL as given, the copy that runs, and the DLL's file as loaded and
    // as last seen, since when.
    bool watched = false;
    std::wstring source;
    std::wstring live;
    unsigned generation = 0;
    file_stamp loaded_stamp;
    file_stamp seen_stamp;
    file_stamp unfinished_stamp; // seen, quiet, and not a whole DLL: left for its next change
    std::chrono::steady_clock::time_point seen_since;
};

// How often --reload-on-change looks at the DLLs' files, and how long a changed file must stay
// the same before it is taken: a build writes the DLL in several steps.
constexpr auto reload_check_interval = std::chrono::milliseconds(250);
constexpr auto reload_quiet_time = std::chrono::milliseconds(1000);

// Keeps every report on one line.
std::string one_line(const char* text, std::size_t max_length) {
    std::string out;
    if (text == nullptr) return out;
    for (std::size_t i = 0; i < max_length && text[i] != '\0'; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        out.push_back(c < 0x20 || c == 0x7F ? '?' : static_cast<char>(c));
    }
    return out;
}

template <typename F>
F export_of(HMODULE module, const char* name) {
    return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

bool load(loaded_dll& dll, const std::wstring& path) {
    dll.is_mod = false;
    dll.name.assign(1, '-'); // twmod_name's text comes below; "-" without it
    dll.printed_status = false;
    dll.module = LoadLibraryW(path.c_str());
    if (dll.module == nullptr) {
        const DWORD code = GetLastError();
        out_line("load: index=%zu result=error code=%lu path=\"%s\" text=%s", dll.index,
                 static_cast<unsigned long>(code), dll.path.c_str(), system_message(code).c_str());
        return false;
    }
    const auto name = export_of<twmod_name_fn>(dll.module, TWMOD_EXPORT_NAME);
    dll.status = export_of<twmod_status_fn>(dll.module, TWMOD_EXPORT_STATUS);
    dll.shutdown = export_of<twmod_shutdown_fn>(dll.module, TWMOD_EXPORT_SHUTDOWN);
    dll.is_mod = name != nullptr || dll.status != nullptr || dll.shutdown != nullptr ||
                 GetProcAddress(dll.module, TWMOD_EXPORT_SERVICE) != nullptr ||
                 GetProcAddress(dll.module, TWMOD_EXPORT_ANY_GAME) != nullptr;
    dll.probe = export_of<probe_fn>(dll.module, "tw_standin_probe");
    dll.probe_final = export_of<probe_fn>(dll.module, "tw_standin_probe_final");
    if (name != nullptr) {
        const char* text = name();
        if (text != nullptr) dll.name = one_line(text, 200);
    }
    if (dll.is_mod)
        out_line("load: index=%zu result=ok kind=mod name=\"%s\" path=\"%s\"", dll.index,
                 dll.name.c_str(), dll.path.c_str());
    else
        out_line("load: index=%zu result=ok kind=plain path=\"%s\"", dll.index, dll.path.c_str());
    return true;
}

// Loads the next copy of the DLL (--reload-on-change).
bool load_copy(loaded_dll& dll) {
    dll.loaded_stamp = dll.seen_stamp = stamp_of(dll.source);
    dll.seen_since = std::chrono::steady_clock::now();
    dll.live = live_copy_path(dll.source, ++dll.generation);
    unsigned long code = 0;
    if (!make_live_copy(dll.source, dll.live, code)) {
        dll.is_mod = false;
        dll.module = nullptr;
        out_line("load: index=%zu result=error code=%lu path=\"%s\" text=%s", dll.index, code, dll.path.c_str(),
                 system_message(code).c_str());
        return false;
    }
    const bool loaded = load(dll, dll.live);
    if (!loaded) remove_live_copy(dll.live);
    return loaded;
}

struct status_copy {
    bool available = false;
    mod_status record{};
    std::string message;
};

status_copy read_status(const loaded_dll& dll) {
    status_copy s;
    if (dll.status == nullptr) return s;
    s.available = dll.status(&s.record, sizeof s.record) == 1;
    if (s.available) s.message = one_line(s.record.message, sizeof s.record.message);
    return s;
}

void print_status(const char* tag, const loaded_dll& dll, const status_copy& s) {
    if (s.available)
        out_line("%s: index=%zu name=\"%s\" state=%d sequence=%llu message=%s", tag, dll.index,
                 dll.name.c_str(), static_cast<int>(s.record.state),
                 static_cast<unsigned long long>(s.record.sequence), s.message.c_str());
    else
        out_line("%s: index=%zu name=\"%s\" unavailable", tag, dll.index, dll.name.c_str());
}

void poll(loaded_dll& dll) {
    if (!dll.is_mod || dll.status == nullptr) return;
    const status_copy s = read_status(dll);
    const bool changed = !dll.printed_status || s.available != dll.last_available ||
                         (s.available && (s.record.state != dll.last_state || s.message != dll.last_message));
    if (!changed) return;
    print_status("status", dll, s);
    dll.printed_status = true;
    dll.last_available = s.available;
    dll.last_state = s.record.state;
    dll.last_message = s.message;
}

bool has_published(const loaded_dll& dll) {
    if (!dll.is_mod || dll.status == nullptr) return true;
    const status_copy s = read_status(dll);
    return s.available && s.record.state != TWMOD_STATE_NOT_PUBLISHED;
}

// Waits, printing status changes, until every mod module has published a status or ready_ms
// has passed; the run time then counts from a game in which every module is past its checks.
void wait_until_published(std::vector<loaded_dll>& dlls, std::uint64_t ready_ms) {
    using clock = std::chrono::steady_clock;
    const auto start = clock::now();
    const auto end = start + std::chrono::milliseconds(ready_ms);
    for (;;) {
        for (loaded_dll& dll : dlls) poll(dll);
        const bool all = std::all_of(dlls.begin(), dlls.end(), has_published);
        const auto now = clock::now();
        if (all || now >= end) {
            const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count();
            out_line("ready: result=%s waited_ms=%lld", all ? "all" : "timeout", static_cast<long long>(waited));
            return;
        }
        Sleep(10);
    }
}

// Waits up to wait_ms for the unloaded module to leave the process and says whether it did.
void report_gone(const loaded_dll& dll, std::uint64_t wait_ms) {
    // A reloading launcher runs the module from its live copy.
    const std::wstring& path = dll.live.empty() ? dll.wide_path : dll.live;
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + std::chrono::milliseconds(wait_ms);
    bool gone = GetModuleHandleW(path.c_str()) == nullptr;
    while (!gone && std::chrono::steady_clock::now() < end) {
        Sleep(1);
        gone = GetModuleHandleW(path.c_str()) == nullptr;
    }
    const auto waited =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    out_line("gone: index=%zu name=\"%s\" result=%s waited_ms=%lld", dll.index, dll.name.c_str(), gone ? "yes" : "no",
             static_cast<long long>(waited));
}

// Stops one mod module and unloads it as the options say; false when FreeLibrary failed.
bool stop(loaded_dll& dll, const launcher_options& options) {
    if (dll.module == nullptr) return true;
    print_status("final", dll, read_status(dll));
    std::int32_t result = TWMOD_SHUTDOWN_CLEAN;
    if (!options.call_shutdown) {
        out_line("shutdown: index=%zu name=\"%s\" skipped", dll.index, dll.name.c_str());
    } else if (dll.shutdown == nullptr) {
        out_line("shutdown: index=%zu name=\"%s\" result=none", dll.index, dll.name.c_str());
    } else {
        result = dll.shutdown();
        out_line("shutdown: index=%zu name=\"%s\" result=%d", dll.index, dll.name.c_str(), static_cast<int>(result));
    }
    // A callback of the module may still be running: unloading its code now would crash the
    // game thread that runs it, so the module stays loaded (unless a test asks for the unload
    // to see that the module survives it).
    if (result == TWMOD_SHUTDOWN_CALLBACK_RUNNING && !options.unload_always) {
        out_line("unload: index=%zu name=\"%s\" result=kept reason=unsafe", dll.index, dll.name.c_str());
        return true;
    }
    if (!options.unload) {
        out_line("unload: index=%zu name=\"%s\" result=kept", dll.index, dll.name.c_str());
        return true;
    }
    if (!FreeLibrary(dll.module)) {
        const DWORD code = GetLastError();
        out_line("unload: index=%zu name=\"%s\" result=error code=%lu text=%s", dll.index,
                 dll.name.c_str(), static_cast<unsigned long>(code), system_message(code).c_str());
        return false;
    }
    dll.module = nullptr;
    out_line("unload: index=%zu name=\"%s\" result=ok", dll.index, dll.name.c_str());
    if (options.gone_ms) report_gone(dll, *options.gone_ms);
    return true;
}

// --reload-on-change: once the DLL's file changed and then stayed the same for the quiet time,
// the module is stopped and unloaded as at the end, and the new DLL loaded. False when it could
// not be unloaded or the new one could not be loaded (the file is watched on).
bool reload_if_changed(loaded_dll& dll, const launcher_options& options) {
    const file_stamp stamp = stamp_of(dll.source);
    const auto now = std::chrono::steady_clock::now();
    if (stamp != dll.seen_stamp) {
        dll.seen_stamp = stamp;
        dll.seen_since = now;
    }
    if (!stamp.exists || stamp == dll.loaded_stamp || now - dll.seen_since < reload_quiet_time) return true;
    // A linker that pauses longer than the quiet time on a busy machine leaves a file without
    // its headers yet: the running module stays until the file changes again.
    if (stamp == dll.unfinished_stamp) return true;
    if (!is_whole_dll(dll.source)) {
        dll.unfinished_stamp = stamp;
        out_line("reload_wait: index=%zu name=\"%s\" path=\"%s\" text=the file is not a whole DLL yet", dll.index,
                 dll.name.c_str(), dll.path.c_str());
        return true;
    }
    out_line("reload: index=%zu name=\"%s\" path=\"%s\"", dll.index, dll.name.c_str(), dll.path.c_str());
    bool ok = stop(dll, options);
    // A module kept loaded (a callback still runs) keeps its copy; the new one gets its own.
    if (dll.module == nullptr) remove_live_copy(dll.live);
    if (!load_copy(dll)) ok = false;
    // A DLL that is no mod module any more stays loaded as it is, like any plain DLL.
    dll.watched = dll.is_mod || dll.module == nullptr;
    return ok;
}

// The mod modules in stopping order: the named indexes first, then the rest in reverse load order.
std::vector<loaded_dll*> stopping_order(std::vector<loaded_dll>& dlls, const launcher_options& options) {
    std::vector<loaded_dll*> order;
    for (std::size_t index : options.stop_order)
        for (loaded_dll& dll : dlls)
            if (dll.index == index && dll.is_mod) order.push_back(&dll);
    for (auto it = dlls.rbegin(); it != dlls.rend(); ++it)
        if (it->is_mod && std::find(order.begin(), order.end(), &*it) == order.end()) order.push_back(&*it);
    return order;
}

// Lets the game run after_ms more, then reports whether it ran and is the game's own again.
// False when it ran no frame: a game thread that died at an unload.
bool report_after_unload(const game_view& game, std::uint64_t after_ms) {
    const auto* counter =
        reinterpret_cast<const volatile std::uint64_t*>(game.image_base + game.build.frame_counter_rva);
    const std::uint64_t first = *counter;
    Sleep(static_cast<DWORD>(after_ms));
    const std::uint64_t frames = *counter - first;
    const code_comparison code = compare_code_with_file(game.image_base);
    char code_text[64];
    if (code.same)
        std::snprintf(code_text, sizeof code_text, "same");
    else if (code.error.empty())
        std::snprintf(code_text, sizeof code_text, "differs rva=0x%x", static_cast<unsigned>(code.first_difference_rva));
    else
        std::snprintf(code_text, sizeof code_text, "unknown");
    out_line("after_unload: frames=%llu code=%s texts=%s marks=%s", static_cast<unsigned long long>(frames), code_text,
             texts_are_own(game.image_base, game.build) ? "own" : "changed",
             marks_present(game.image_base, game.build) ? "present" : "none");
    if (frames == 0) out_line("standin: error: the game ran no frame after the unload");
    return frames != 0;
}

} // namespace

int run_launcher(const launcher_options& options, const game_view& game) {
    int exit_code = 0;
    std::vector<loaded_dll> dlls;
    dlls.reserve(options.dlls.size());
    for (std::size_t i = 0; i < options.dlls.size(); ++i) {
        loaded_dll dll;
        dll.index = i;
        dll.path = to_utf8(options.dlls[i].c_str());
        dll.wide_path = options.dlls[i];
        if (options.reload_on_change) {
            dll.source = options.dlls[i];
            if (!load_copy(dll)) exit_code = exit_dll_failed;
            // A mod module, or a DLL that may become one: a plain DLL stays loaded as it is.
            dll.watched = dll.is_mod || dll.module == nullptr;
            if (dll.module != nullptr || dll.watched) dlls.push_back(std::move(dll));
        } else if (load(dll, options.dlls[i])) {
            dlls.push_back(std::move(dll));
        } else {
            exit_code = exit_dll_failed;
        }
    }

    for (const loaded_dll& dll : dlls)
        if (dll.probe != nullptr && dll.module != nullptr)
            out_line("probe: index=%zu path=\"%s\" result=%d", dll.index, dll.path.c_str(), dll.probe());

    using clock = std::chrono::steady_clock;
    if (options.ready_ms > 0) wait_until_published(dlls, options.ready_ms);
    const auto end = clock::now() + std::chrono::milliseconds(options.run_ms);
    auto next_reload_check = clock::now() + reload_check_interval;
    for (;;) {
        for (loaded_dll& dll : dlls) poll(dll);
        auto now = clock::now();
        if (options.reload_on_change && now >= next_reload_check) {
            for (loaded_dll& dll : dlls)
                if (dll.watched && !reload_if_changed(dll, options)) exit_code = exit_dll_failed;
            now = clock::now();
            next_reload_check = now + reload_check_interval;
        }
        if (now >= end) break;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count();
        Sleep(static_cast<DWORD>(std::clamp<long long>(left, 1, 50)));
    }

    for (loaded_dll* dll : stopping_order(dlls, options))
        if (!stop(*dll, options)) exit_code = exit_dll_failed;
    for (const loaded_dll& dll : dlls)
        if (dll.watched && dll.module == nullptr) remove_live_copy(dll.live);

    if (options.after_ms && !report_after_unload(game, *options.after_ms)) exit_code = exit_game_stopped;

    for (const loaded_dll& dll : dlls)
        if (dll.probe_final != nullptr && dll.module != nullptr)
            out_line("probe_final: index=%zu path=\"%s\" result=%d", dll.index, dll.path.c_str(),
                     dll.probe_final());
    return exit_code;
}

} // namespace tw::standin
