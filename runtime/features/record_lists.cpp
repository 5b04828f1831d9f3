/*
 * Defines the record lists and empties them at teardown, each group under its own lock.
 */
#include "runtime/features/record_lists.hpp"

#include "runtime/features/feature_teardown.hpp"

namespace tw::features {

constinit checked_mutex plain_records_lock;
constinit std::vector<plain_record> plain_records;
constinit checked_mutex named_records_lock;
constinit std::vector<named_record> named_records;
constinit std::vector<std::string> record_texts;

void clear_record_lists() {
    {
        // The inner block ends this lock before named_records_lock is taken, so they are not
        // nested.
        checked_lock guard(plain_records_lock);
        plain_records.clear();
    }
    checked_lock guard(named_records_lock);
    named_records.clear();
    record_texts.clear();
}

} // namespace tw::features
