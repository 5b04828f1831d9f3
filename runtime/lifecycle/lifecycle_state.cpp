/*
 * Holds the single state object that every lifecycle() caller shares.
 */
#include "runtime/lifecycle/lifecycle_state.hpp"

namespace tw::lifecycle {

namespace {
constinit lifecycle_state state;
}

lifecycle_state& lifecycle() { return state; }

} // namespace tw::lifecycle
