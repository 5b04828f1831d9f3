#pragma once
// The in-process launcher: loads the DLLs named on the command line into the running game,
// watches the mod modules' status, then stops and unloads them. Prints its report with
// out_line (format: standin/README.md).
#include "standin/launcher_options.hpp"

namespace tw::standin {

// Runs the whole sequence on the calling thread; returns the process exit code:
// 0, or 1 when a DLL could not be loaded or unloaded.
int run_launcher(const launcher_options& options);

} // namespace tw::standin
