// The record lists that shutdown empties.
#include "runtime/features/record_lists.hpp"
#include "runtime/features/feature_teardown.hpp"

#include <gtest/gtest.h>

namespace {

using namespace tw::features;

TEST(RecordLists, ClearEmptiesEveryListAndReleasesTheLocks) {
    clear_record_lists(); // empty lists: only locks and unlocks
    {
        tw::checked_lock a(plain_records_lock);
        plain_records.push_back({{1, 2, 3}});
        plain_records.push_back({{4, 5, 6}});
    }
    {
        // This one lock covers both named_records and record_texts, while plain_records has a lock
        // of its own.
        tw::checked_lock b(named_records_lock);
        named_records.push_back({std::string(100, 'n'), {1, 2, 3, 4}});
        record_texts.push_back(std::string(200, 't'));
        record_texts.push_back("short");
    }
    clear_record_lists();
    EXPECT_TRUE(plain_records.empty());
    EXPECT_TRUE(named_records.empty());
    EXPECT_TRUE(record_texts.empty());
    // try_lock succeeds if clear_record_lists gave the lock back. It is unlocked at once because
    // the locks are global and other tests take them too.
    EXPECT_TRUE(plain_records_lock.try_lock());
    plain_records_lock.unlock();
    EXPECT_TRUE(named_records_lock.try_lock());
    named_records_lock.unlock();
}

TEST(RecordLists, ClearWhileHoldingALockRaisesDeadlock) {
    // clear_record_lists takes this lock itself. Locking it again on the same thread throws
    // std::system_error instead of hanging.
    tw::checked_lock held(named_records_lock);
    EXPECT_THROW(clear_record_lists(), std::system_error);
}

} // namespace
