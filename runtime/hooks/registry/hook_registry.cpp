#include "runtime/hooks/registry/hook_registry.hpp"

#include <algorithm>

namespace tw::hooks {

// All constant-initialised: usable from the module's load on, also by the detach branch.
constinit std::vector<hook_record> hook_registry;
constinit checked_mutex hook_lock;
constinit std::atomic<std::uint64_t> removal_generation{0};
constinit std::vector<std::unique_ptr<hook_aux_record>> hook_aux_list;
constinit checked_mutex hook_aux_lock;

std::size_t placed_hook_count() {
    std::lock_guard guard(hook_lock);
    return hook_registry.size();
}

std::vector<hook_record>::iterator find_record(const void* target) noexcept {
    return std::find_if(hook_registry.begin(), hook_registry.end(),
                        [target](const hook_record& record) { return record.target == target; });
}

std::vector<hook_record>::iterator find_top_record(const void* target) noexcept {
    for (auto record = hook_registry.end(); record != hook_registry.begin();) {
        --record;
        if (record->target == target) return record;
    }
    return hook_registry.end();
}

} // namespace tw::hooks
