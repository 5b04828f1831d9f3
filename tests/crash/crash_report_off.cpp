// The crash report left out of a test mod, to see how the game ends without it.
#include "runtime/lifecycle/crash_report.hpp"

namespace tw::lifecycle {
void install_crash_report() noexcept {}
void remove_crash_report() noexcept {}
} // namespace tw::lifecycle
