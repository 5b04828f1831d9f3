#pragma once
// The table of named services that the launcher looks up through twmod_service.
#include <cstdint>

namespace tw::lifecycle {

// Empties the table; from then on every lookup answers null and registrations are refused.
void clear_services();

} // namespace tw::lifecycle

extern "C" __declspec(dllexport) void* twmod_service(const char* name, std::uint32_t min_version,
                                                     std::uint32_t* out_version);
