#pragma once
// The API a mod module includes.
//
// A mod supplies:
//   extern const char tw_mod_name[];  (via its entry point, see mod/)
//   void tw_mod_start();   runs on the module's worker thread once the game is accepted;
//                          may return at once or loop on tw::mod::sleep; may throw.
//   void tw_mod_stop();    called by twmod_shutdown when tw_mod_start was called.
// and may declare TW_MOD_ANY_GAME() to run on game builds the mapping does not describe.

void tw_mod_start();
void tw_mod_stop();

namespace tw::mod {

// Writes one timestamped line "[module] text" to the mod console and the shared log file.
// printf-style, no length limit, callable from any thread. format must not be null.
void log(const char* format, ...) __attribute__((format(printf, 1, 2)));

} // namespace tw::mod
