#pragma once
// The process-wide record of the running game (one per copy of the runtime): where the
// game's main module is loaded, whether the server build runs, the last verification.
#include <atomic>
#include <cstdint>

#include "runtime/core/checked_mutex.hpp"
#include "runtime/game/verify_report.hpp"

namespace tw::game {

// Where the identification of the running game stands.
enum class game_match : int {
    pending,   // not verified yet (a call from DllMain, or while the worker still checks)
    matched,   // the running game is the build the mapping describes
    unmatched, // the last verification refused it (a mod may still run: TW_MOD_ANY_GAME)
};

// What a call that needs the identified game answers before that.
inline constexpr char game_not_identified_text[] = "the game is not identified yet";

class game_context {
public:
    // Accepts or refuses the running game against its mapping (client or server, by the
    // executable's file name). Holds the lock for its whole run.
    bool verify_game(bool check_digest, bool check_signatures);
    // A copy of the last report, taken under the lock.
    verify_report copy_report();

    // Address of the byte at client-build RVA rva in the running process, or null.
    // No lock, no allocation, at most floor(log2 n) + 1 probes of the n translation rows.
    void* resolve(std::uint32_t rva) const noexcept;
    // The main module's load address, or null before a verification found it.
    void* base() const noexcept { return game_base_.load(std::memory_order_acquire); }
    // Where the identification stands; set at the end of every verify_game.
    game_match match() const noexcept { return match_.load(); }
    // Whether resolve translates: the running executable is the dedicated server.
    bool is_server() const noexcept { return translate_.load(std::memory_order_acquire); }

    // Whether [address, address + length) lies wholly in committed memory that is neither a
    // guard page nor no-access. Uses no field.
    static bool is_readable(const void* address, std::uint64_t length) noexcept;

    // For unit tests only: place the context on a chosen base and build without verifying.
    void set_base_for_testing(void* base, bool translate) noexcept {
        translate_.store(translate, std::memory_order_relaxed);
        game_base_.store(base, std::memory_order_release);
        match_.store(base != nullptr ? game_match::matched : game_match::pending);
    }

private:
    friend bool check_entry(game_context& context, const char* name, std::uint32_t rva,
                            const char* signature, std::uint64_t signature_length);
    checked_mutex lock_;
    verify_report report_;
    // Read without the lock by resolve on any thread, while a verification may run: the base is
    // published only after the build it belongs to is known, so no caller ever pairs a server's
    // base with the client's addresses.
    std::atomic<void*> game_base_{nullptr};
    std::atomic<bool> translate_{false};
    std::atomic<game_match> match_{game_match::pending};
};

// The module's one game_context, created on first use (thread-safe).
game_context& current_game();

} // namespace tw::game
