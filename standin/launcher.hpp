#pragma once
// The in-process launcher: loads the DLLs named on the command line into the running game,
// watches the mod modules' status, then stops and unloads them. Prints its report with
// out_line (format: standin/README.md).
#include <cstddef>

#include "standin/build_descriptor.hpp"
#include "standin/launcher_options.hpp"

namespace tw::standin {

// The running game the launcher reports on.
struct game_view {
    const std::byte* image_base;
    const build_descriptor& build;
};

// Exit codes of the stand-in.
inline constexpr int exit_dll_failed = 1;      // a DLL could not be loaded or unloaded
inline constexpr int exit_game_stopped = 4;    // the game ran no frame after the unload, or its
                                               // thread was not alive and running at the end

// Runs the whole sequence on the calling thread; returns the process exit code: 0,
// exit_dll_failed, or exit_game_stopped when no frame ran in the after_unload time.
int run_launcher(const launcher_options& options, const game_view& game);

} // namespace tw::standin
