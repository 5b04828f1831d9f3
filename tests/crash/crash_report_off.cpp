// The crash report left out of a test mod, to see how the game ends without it.
#include "runtime/crash/crash_report.hpp"

namespace tw::crash {
void install_crash_report() noexcept {}
void prepare_crash_report() noexcept {}
void remove_crash_report() noexcept {}
} // namespace tw::crash
