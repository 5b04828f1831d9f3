#pragma once
// The runtime's lists of records and texts that shutdown empties.
#include <cstdint>
#include <string>
#include <vector>

#include "runtime/core/checked_mutex.hpp"

namespace tw::features {

struct plain_record {
    std::uint64_t words[3];
};
static_assert(sizeof(plain_record) == 24);

struct named_record {
    std::string name;
    std::uint64_t words[4];
};
static_assert(sizeof(named_record) == 64);

extern checked_mutex plain_records_lock;
extern std::vector<plain_record> plain_records;   // guarded by plain_records_lock

extern checked_mutex named_records_lock;
extern std::vector<named_record> named_records;   // guarded by named_records_lock
extern std::vector<std::string> record_texts;     // guarded by named_records_lock

} // namespace tw::features
