#pragma once
// The launcher's orderly stop: the mod first, then every runtime feature in one fixed order,
// hooks last. Runs once per load; the unload path shares its once-only flag.
#include <cstdint>

namespace tw::lifecycle {

// The same sequence, run by the release watch once the launcher has let the module go without
// calling twmod_shutdown. Its result decides the rest: clean, and the module goes with the
// watch's last reference; otherwise it stays loaded (pinned) with its warning line.
void shutdown_after_release() noexcept;

} // namespace tw::lifecycle

extern "C" __declspec(dllexport) std::int32_t twmod_shutdown(void);
