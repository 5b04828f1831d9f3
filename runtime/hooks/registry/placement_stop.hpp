#pragma once
// The end of placing hooks for this module: once its shutdown has begun, every call that would
// place a hook or attach a callback is refused, from any thread (a replacement's and a
// callback's included), while removals go on. Set under hook_lock and checked under it by each
// placement, so a placement either ends before the flag is set (and the shutdown's removal of
// every hook sees it) or is refused.
namespace tw::hooks {

inline constexpr char mod_stopping_text[] = "the mod is stopping";

// Refuses every later placement of this module, for the rest of its load. Takes hook_lock; a
// thread that holds it already sets the flag all the same.
void stop_placements() noexcept;

// Whether placements are refused. Final only under hook_lock; without it, an early answer for
// a placement that would otherwise look things up first.
bool placements_stopped() noexcept;

} // namespace tw::hooks
