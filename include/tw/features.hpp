#pragma once
// Runtime features a mod may use besides logging: callbacks on every n-th game frame or at a
// steady rate off the game thread, replacing texts the game shows, temporary files, work on a
// background thread, and marks on game objects. twmod_shutdown undoes all of it after
// tw_mod_stop: callbacks detached, the game's own texts written back, temporary files
// deleted, marks cleared, the background thread joined.
//
// Every function may be called from any thread (tw_mod_start, tick and hook callbacks,
// background work). Those returning bool give false on failure and, when error_text is not
// null, a short reason there (emptied on success).
// Calls that need the game (ticks on channel 0, texts, marks) made before the runtime has
// identified it, from a static constructor or DllMain, answer "the game is not identified yet".
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace tw::mod {

// ---- Tick callbacks -------------------------------------------------------------------
//
// Channel 0 runs on the game's own thread, inside the game's per-frame function: one tick per
// frame. Channel 1 runs on the runtime's background thread, one tick about every 16 ms.
// A callback must return quickly (runs over 2 ms are counted as slow). An exception leaving
// it is caught: the registration is removed (it never runs again), one line "ERROR in tick
// callback <id>: <what>" goes to the log, and the channel goes on. It may add or remove
// callbacks, also on its own channel. At shutdown (first in the runtime's teardown, right
// after tw_mod_stop) both channels stop: channel 0's hook leaves the per-frame function, and
// every registration still there is dropped (counted in tick_statistics::discarded).
inline constexpr std::int32_t frame_channel = 0;
inline constexpr std::int32_t background_channel = 1;

using tick_function = void (*)(void* user_data);

// Starts both channels; further calls start only what is not running yet. True when both
// run; otherwise false with the reasons, the other channel running all the same:
// "channel 0 not started: the game is not identified yet" (called before the runtime
// identified the game, from DllMain for example), "channel 0 not started: the game's
// per-frame function is not in this build" (a TW_MOD_ANY_GAME mod on another build),
// "the tick channels cannot start after shutdown" (or, from another thread while the shutdown
// begins, "channel 0 not started: the mod is stopping"). add_tick starts them too.
bool start_ticks(std::string* error_text = nullptr);

// Registers function(user_data) on channel 0 or 1: it first runs on the tick after
// `countdown` ticks have been skipped, then on every `period`-th tick; period 0 runs it once.
// A channel that does not run yet is started first (as start_ticks does). Returns the
// registration's id (never 0), or 0 with a reason in *error_text: "no such tick channel",
// "no tick function", "the game is not identified yet", or why the channel cannot run (the
// texts of start_ticks).
std::uint64_t add_tick(std::int32_t channel, tick_function function, void* user_data,
                       std::uint32_t period = 1, std::uint32_t countdown = 0,
                       std::string* error_text = nullptr);
// Removes a registration of either channel; false when there is none with this id. A callback
// removed while a tick is running does not run in it any more, unless it is a one-time one.
bool remove_tick(std::uint64_t id);

struct tick_statistics {
    std::uint64_t calls = 0;      // callback runs
    std::uint64_t slow_calls = 0; // runs longer than slow_threshold_ms
    std::uint64_t discarded = 0;  // registrations dropped at shutdown
    double max_ms = 0.0;          // longest run
    double slow_threshold_ms = 0.0;
};
// Statistics of channel 0 or 1 (all zero for another channel).
tick_statistics tick_stats(std::int32_t channel);
// Sets the time above which a run counts as slow; false for another channel or a value that
// is negative or not a number.
bool set_tick_slow_threshold(std::int32_t channel, double milliseconds);

// ---- Game texts -----------------------------------------------------------------------
//
// Three slots of game texts; each has a first and a second text (which 0 and 1) in a game
// structure and a third one (which 2) in the game's current text object (not on the
// dedicated server); tw/game.hpp says where they are. The text is written through the game's
// own text-assign function. The game's own text is kept the first time a text is replaced and
// is written back at shutdown (on the server only the structure texts), or earlier by
// restore_game_texts, but only while the game still shows this mod's text: when another mod
// has replaced it since, that mod's text stays, and the text under this mod's one is handed to
// it. Mods of one game process share that record, so whatever the order in which they stop,
// the last one leaves the game's own text. Refused: "no such text slot", "no such text in a
// slot", "no text" (null), "the game has no current text object", "the current text object is
// not of the expected class", "the game's text object is not readable", "the game's own text
// could not be read", "the game's text-assign function is not in this build", "the game is not
// identified yet".
bool replace_game_text(std::int32_t slot, std::int32_t which, const char* text,
                       std::string* error_text = nullptr);
// Writes back the game's own texts of slot 0, 1 or 2 now (another value does nothing).
void restore_game_texts(std::int32_t slot);

// ---- Temporary files ------------------------------------------------------------------
//
// Writes size bytes to a new file in the user's temporary folder and returns its path
// (UTF-8), or an empty text on failure. extension is null, empty, or a dot and up to 15
// letters, digits, '_' or '-' (".png"). The file is deleted at shutdown. Refused: "no data"
// (null data with a size), "the extension is not a plain file extension", "the temporary
// folder is not known", "the temporary file could not be created", "the temporary file
// could not be written".
std::string write_temp_file(const void* data, std::size_t size, const char* extension = nullptr,
                            std::string* error_text = nullptr);

// ---- Background work ------------------------------------------------------------------
//
// Runs work on the runtime's background thread, after the work queued before it. The thread
// starts with the first piece of work. An exception leaving work is logged and dropped. At
// shutdown work not yet started is dropped and the thread is waited for: work should return
// in time (shutdown waits 5 s for it, then reports 2 and leaves it running; the module then
// stays loaded until the process ends). Refused: "no task" (empty), "the background worker
// is stopped" (after shutdown), "the background worker's thread could not be started".
bool run_in_background(std::function<void()> work, std::string* error_text = nullptr);

// ---- Object marks ---------------------------------------------------------------------
//
// Writes mark (not 0) into the 8-byte mark field of a markable game object and registers the
// object, so that shutdown clears the mark again while the object still exists (its first
// word is still the markable class). name is an optional label kept with the registration.
// tw::mod::markable_object(index) gives an object. Refused: "a mark must not be 0", "no game
// object" (null), "this game build has no markable objects", "the game object is not
// readable", "the game object is not of the markable class", "the game is not identified yet".
bool mark_game_object(void* object, std::uint64_t mark, const char* name = nullptr,
                      std::string* error_text = nullptr);

} // namespace tw::mod
