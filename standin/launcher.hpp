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

// Runs the whole sequence on the calling thread; returns the process exit code:
// 0, or 1 when a DLL could not be loaded or unloaded.
int run_launcher(const launcher_options& options, const game_view& game);

} // namespace tw::standin
