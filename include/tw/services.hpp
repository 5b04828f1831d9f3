#pragma once
// Offering services to the launcher (looked up through the export twmod_service, from any of
// the launcher's threads). A service is a pointer of the mod's choice, usually to a table of
// functions of the module; it must stay valid until shutdown. Shutdown empties the table
// right after stopping the tick channels, before anything else of the mod is taken down:
// from then on twmod_service finds nothing.
#include <cstdint>
#include <string>

namespace tw::mod {

// Callable from any thread. Adds a row (name, version, pointer) to the module's service table; lookups find rows in the
// order they were added, the first whose name matches exactly and whose version is at least
// the asked one. Refused (false, with a reason in *error_text when given):
//   a null name or one of 0 or more than 47 characters; a second row with the same name AND
//   version (the same name with another version is fine); a full table (32 rows); any call
//   after shutdown has emptied the table.
bool register_service(const char* name, std::uint32_t version, void* pointer,
                      std::string* error_text = nullptr);

} // namespace tw::mod
