#pragma once
// The API a mod includes: its entry point and name, its start and stop functions, logging and
// sleeping. The other headers: tw/hooks.hpp (code hooks), tw/features.hpp (per-frame and
// background callbacks, game texts, temporary files, background work, object marks),
// tw/game.hpp (game locations), tw/game_functions.hpp (the game's named functions),
// tw/services.hpp (services for the launcher), tw/version.hpp (the runtime's version) and
// tw/launcher.h (what a launcher sees of a mod).
//
// A mod supplies, in one of its source files:
//     TW_MOD_MODULE("my_mod")  at file scope, once: the module name, the export twmod_name and
//                              the DLL entry point, which hands both to the runtime (a DLL
//                              without it does not link: "undefined reference to
//                              tw_mod_needs_TW_MOD_MODULE_in_one_source_file");
//     void tw_mod_start();     runs on the module's worker thread once the game is accepted;
//                              may return at once or loop on tw::mod::sleep; an exception
//                              leaving it is logged ("ERROR in tw_mod_start(): ...") and the
//                              status becomes 2, "stopped by an error: ...";
//     void tw_mod_stop();      called by twmod_shutdown when tw_mod_start was called, on the
//                              launcher's thread (the runtime's own after an unload without
//                              twmod_shutdown), before the runtime undoes the mod's features;
//                              an exception leaving it is logged ("ERROR in tw_mod_stop(): ...");
// and may declare TW_MOD_ANY_GAME() to run on game builds the mapping does not describe.
//
// What happens to a mod, in order: the launcher loads the DLL; the runtime's worker thread
// opens the console "Tidewright Mods", sets the log prefix to the module name, identifies the
// game (SHA-256 of the executable and the byte signatures of the mapping's functions), and
// then either starts the mod (status "running", then tw_mod_start) or refuses it (status 2,
// "not started: the game does not match the mapping", four log lines saying why). The
// launcher calls twmod_shutdown: the runtime signals tw::mod::sleep, waits up to 5000 ms for
// tw_mod_start, calls tw_mod_stop, and undoes everything the mod left: tick callbacks,
// services, background work, replaced game texts and temporary files, object marks, hooks.
// A launcher that unloads without twmod_shutdown gets the same: the runtime notices and runs
// it on a thread of its own (tw_mod_stop then runs there), and the module goes afterwards.
//
// The mod's own threads (std::thread and the like) must have ended when tw_mod_stop returns:
// the right pattern is a loop on tw::mod::sleep, which gives false once shutdown begins, and a
// join in tw_mod_stop:
//     std::thread helper;                                  // at file scope
//     tw_mod_start: helper = std::thread([] { while (tw::mod::sleep(1000)) { ... } });
//     tw_mod_stop:  if (helper.joinable()) helper.join();
// (template/my_mod.cpp does this). Otherwise: a thread still running the module's code when
// the shutdown's teardown is done makes twmod_shutdown answer 3 with the line "WARNING: a
// thread of the mod is still running - unloading would be unsafe.", and the module stays
// loaded until the process ends, with the thread running in it; a std::thread object still
// joinable when the module's statics are destroyed ends the whole game (std::terminate). A
// detached thread that ends when tw::mod::sleep says so is fine: shutdown gives it 500 ms.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "tw/version.hpp"

// printf-style checking of tw::mod::log's arguments. The runtime formats with its own C99
// formatter, whose conversions are those of GNU printf (%lld, %zu, %ls, no %I64d), whatever C
// library the mod uses: GCC checks them as gnu_printf (its plain printf check follows the old
// Windows C library and rejects %zu and %lld), clang's printf check takes them. Nothing on a
// compiler that has no such check.
#if defined(__clang__)
#define TW_PRINTF_LIKE(fmt, args) __attribute__((format(printf, fmt, args)))
#elif defined(__GNUC__)
#define TW_PRINTF_LIKE(fmt, args) __attribute__((format(gnu_printf, fmt, args)))
#else
#define TW_PRINTF_LIKE(fmt, args)
#endif

// A function of the mod that the launcher finds by name in the DLL.
#if defined(_WIN32)
#define TW_MOD_EXPORT __declspec(dllexport)
#else
#define TW_MOD_EXPORT
#endif

// The calling convention of DllMain: 32-bit Windows names one, 64-bit Windows has only one.
#if defined(_WIN32) && !defined(_WIN64)
#define TW_MOD_WINAPI __stdcall
#else
#define TW_MOD_WINAPI
#endif

void tw_mod_start();
void tw_mod_stop();

namespace tw::mod {

// Writes one line "HH:MM:SS [module] text" to the mod console and the shared log file
// (tidewright_mods.log in the user's temporary folder, one write per line, so lines of several
// modules and threads never mix). printf-style, no length limit, callable from any thread,
// also before the runtime's worker thread runs (a static constructor, DllMain): the line
// carries the module's name all the same. A null format writes a line with an empty text.
// Lines start with "WARNING: " or "ERROR in " by convention for problems; there are no levels.
// The runtime formats with its own C99 formatter: %ls and %lc (UTF-16) become UTF-8, %n is left
// out and writes nothing, huge widths and precisions are fine; a format it rejects (an unknown
// conversion, a "%" at the end), a message of 2 GiB or more, or one there is no memory for
// gives a line with an empty text.
// A module's first line may wait up to 3 s for the log file's per-process session.
void log(const char* format, ...) TW_PRINTF_LIKE(1, 2);

// Sleeps up to milliseconds on the calling thread. Returns true when the time has passed and
// false, at once, when the module is being shut down: a looping tw_mod_start checks it,
//     while (tw::mod::sleep(100)) { ... }
// and returns when it gives false (shutdown waits 5 s for tw_mod_start to end).
// Prefer it, and the runtime's background work, to std::this_thread::sleep_for, std::thread
// and std::condition_variable::wait: on a thread the module did not start (a game thread in a
// callback, the launcher's), the C++ threads library of each load of the module keeps two
// handles that outlive the unload; the runtime itself makes no such call there.
bool sleep(std::uint32_t milliseconds);

// The folder of the mod's own DLL, UTF-8, without a trailing backslash (a drive's root keeps
// it): a mod keeps its settings beside its DLL and finds them with
//     std::ifstream file(std::filesystem::path(std::u8string(folder.begin(), folder.end())) / "my_mod.ini");
// (a std::string path would be read in the system's code page, not as UTF-8). Callable from
// any thread, also from a static constructor or DllMain. Empty when the platform does not
// say, or there is no memory.
std::string module_folder();

} // namespace tw::mod

namespace tw::mod::detail {

// The longest module name: what the status record's message can carry (127 bytes).
inline constexpr std::size_t max_module_name = 127;

template <std::size_t N>
consteval bool module_name_is_text(const char (&name)[N]) {
    if (name[N - 1] != '\0') return false;
    for (std::size_t i = 0; i + 1 < N; ++i)
        if (name[i] == '\0') return false;
    return true;
}
template <std::size_t N>
consteval std::size_t module_name_length(const char (&)[N]) { return N - 1; }

// The runtime's side of DllMain (defined in the runtime; called by TW_MOD_MODULE only).
// reserved is DllMain's third argument: null at FreeLibrary, not at process exit, when
// nothing is restored.
int dll_entry(void* module, unsigned long reason, const char* module_name, void* reserved) noexcept;

} // namespace tw::mod::detail

// What TW_MOD_MODULE defines and the runtime refers to: a mod without the macro fails to link
// with an undefined reference that says what is missing, instead of a DLL that loads and never
// starts.
#define TW_MOD_MODULE_MARKER tw_mod_needs_TW_MOD_MODULE_in_one_source_file

// The mod's module name, its export twmod_name and its DLL entry point, which hands the module
// and the name to the runtime. Use once, at file scope, with a text of 1 to 127 bytes (UTF-8):
//     TW_MOD_MODULE("my_mod")
// The name is the log prefix ("[my_mod] ..."), what twmod_name answers, and what the launcher
// shows. The entry point returns at once: the runtime's own thread does the rest.
#define TW_MOD_MODULE(name)                                                                     \
    static_assert(::tw::mod::detail::module_name_is_text(name),                                 \
                  "TW_MOD_MODULE: the module name must be a text literal without NUL bytes");   \
    static_assert(::tw::mod::detail::module_name_length(name) > 0,                              \
                  "TW_MOD_MODULE: the module name must not be empty");                          \
    static_assert(::tw::mod::detail::module_name_length(name) <= ::tw::mod::detail::max_module_name, \
                  "TW_MOD_MODULE: the module name must be at most 127 bytes");                  \
    extern "C" TW_MOD_EXPORT const char* twmod_name(void) { return name; }                      \
    extern "C" const char TW_MOD_MODULE_MARKER = 0;                                             \
    extern "C" int TW_MOD_WINAPI DllMain(void* module, unsigned long reason, void* reserved) {  \
        return ::tw::mod::detail::dll_entry(module, reason, name, reserved);                    \
    }

// Declares that the mod runs on any game build: without the mapping it still starts (no
// refusal), and its code must then not rely on the mapped game locations (on such a build
// tw::mod::game_address gives null). Use once, at file scope: TW_MOD_ANY_GAME()
#define TW_MOD_ANY_GAME() \
    extern "C" TW_MOD_EXPORT void twmod_any_game(void) {}
