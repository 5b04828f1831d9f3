#include "runtime/hooks/registry/placement_stop.hpp"

#include <atomic>

#include "runtime/hooks/registry/hook_registry.hpp"

namespace tw::hooks {
namespace {

constinit std::atomic<bool> stopped{false};

} // namespace

void stop_placements() noexcept {
    try {
        checked_lock lock(hook_lock);
        stopped.store(true, std::memory_order_release);
    } catch (...) {
        // This thread holds hook_lock: no placement can run meanwhile.
        stopped.store(true, std::memory_order_release);
    }
}

bool placements_stopped() noexcept { return stopped.load(std::memory_order_acquire); }

} // namespace tw::hooks
