#pragma once
#include <cstdint>
#include <cstdio>

// printf-style checking with the formatter the runtime uses (MinGW's C99 one on Windows).
#if defined(__MINGW_PRINTF_FORMAT)
#define TW_PRINTF_LIKE(fmt, args) __attribute__((format(__MINGW_PRINTF_FORMAT, fmt, args)))
#else
#define TW_PRINTF_LIKE(fmt, args) __attribute__((format(printf, fmt, args)))
#endif

// The API a mod module includes.
//
// A mod module supplies:
//   its module name and the export twmod_name returning it, and a DllMain that hands the
//   module handle, the reason and the name to the runtime (see mod/ for the pattern);
//   void tw_mod_start();   runs on the module's worker thread once the game is accepted;
//                          may return at once or loop on tw::mod::sleep; may throw.
//   void tw_mod_stop();    called by twmod_shutdown when tw_mod_start was called.
// and may declare TW_MOD_ANY_GAME() to run on game builds the mapping does not describe.

void tw_mod_start();
void tw_mod_stop();

namespace tw::mod {

// Writes one timestamped line "[module] text" to the mod console and the shared log file.
// printf-style, no length limit, callable from any thread. format must not be null.
void log(const char* format, ...) TW_PRINTF_LIKE(1, 2);

// Sleeps up to milliseconds on the calling thread. Returns true when the time has passed and
// false, at once, when the module is being shut down: a looping tw_mod_start checks it,
//     while (tw::mod::sleep(100)) { ... }
// and returns when it gives false (shutdown waits 5 s for tw_mod_start to end).
bool sleep(std::uint32_t milliseconds);

} // namespace tw::mod

// Declares that the mod runs on any game build: without the mapping it still starts (no
// refusal), and its code must then not rely on the mapped game locations. Use once, at file
// scope: TW_MOD_ANY_GAME()
#define TW_MOD_ANY_GAME() \
    extern "C" __declspec(dllexport) void twmod_any_game(void) {}
