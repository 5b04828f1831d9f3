#pragma once
// The launcher's orderly stop: the mod first, then every runtime feature in one fixed order,
// hooks last. Runs once per load; the unload path shares its once-only flag.
#include <cstdint>

extern "C" __declspec(dllexport) std::int32_t twmod_shutdown(void);
