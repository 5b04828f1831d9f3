/*
 * Keeps a fixed table of named, versioned pointers that the mod fills and the launcher reads
 * through a C export. Rows are appended in registration order, and the first service_count of them
 * are live. Registration, lookup and clearing take the same lock, so a lookup sees a row complete
 * or not at all. Clearing also closes the table, and nothing here opens it again.
 */
#include "runtime/lifecycle/service_registry.hpp"

#include <cstring>
#include <string>

#include "runtime/core/checked_mutex.hpp"
#include "tw/services.hpp"

namespace tw::lifecycle {
namespace {

struct service_entry {
    char name[48];
    std::uint32_t version;
    void* pointer;
};

constexpr std::uint32_t service_capacity = 32;
// One less than the name field, so that a terminator fits and strcmp stays inside the row.
constexpr std::size_t service_name_max = 47;

constinit checked_mutex service_lock;
constinit service_entry service_table[service_capacity] = {};
constinit std::uint32_t service_count = 0;
// Set by clear_services: a service registered after shutdown would hand the launcher a
// pointer into a module that is about to be unloaded.
constinit bool services_closed = false;

} // namespace

void clear_services() {
    checked_lock guard(service_lock);
    // The old rows keep their contents; a count of zero is enough to hide them from lookups.
    service_count = 0;
    services_closed = true;
}

} // namespace tw::lifecycle

namespace tw::mod {

bool register_service(const char* name, std::uint32_t version, void* pointer, std::string* error_text) {
    using namespace tw::lifecycle;
    auto refuse = [&](const char* text) {
        if (error_text != nullptr) *error_text = text;
        return false;
    };
    if (error_text != nullptr) error_text->clear();
    if (name == nullptr) return refuse("service name is null");
    const std::size_t length = std::strlen(name);
    if (length == 0 || length > service_name_max) return refuse("service name must have 1 to 47 characters");
    checked_lock guard(service_lock);
    if (services_closed) return refuse("services are closed: the module is shutting down");
    for (std::uint32_t i = 0; i < service_count; ++i) {
        if (std::strcmp(service_table[i].name, name) == 0 && service_table[i].version == version)
            return refuse("this service is already registered with this version");
    }
    if (service_count >= service_capacity) return refuse("service table is full (32 services)");
    service_entry& row = service_table[service_count];
    // The memcpy below leaves out the terminator; these zeros supply it.
    std::memset(row.name, 0, sizeof row.name);
    std::memcpy(row.name, name, length);
    row.version = version;
    row.pointer = pointer;
    ++service_count;
    return true;
}

} // namespace tw::mod

// Gives the first row in registration order that is new enough, not the newest: with versions 1
// and 3 registered in that order, a minimum of 1 gives 1 and a minimum of 2 gives 3. Without a
// match, out_version is left untouched.
extern "C" void* twmod_service(const char* name, std::uint32_t min_version, std::uint32_t* out_version) {
    using namespace tw::lifecycle;
    if (name == nullptr) return nullptr;
    tw::checked_lock guard(service_lock);
    for (std::uint32_t i = 0; i < service_count; ++i) {
        const service_entry& row = service_table[i];
        if (std::strcmp(row.name, name) != 0) continue;
        if (row.version < min_version) continue;
        if (out_version != nullptr) *out_version = row.version;
        return row.pointer;
    }
    return nullptr;
}
