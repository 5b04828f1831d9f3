/*
 * Checks the table of named, versioned services by registering rows through
 * tw::mod::register_service and looking them up through the exported twmod_service. The cases
 * cover matching by name and minimum version, the order of rows, refused registrations with their
 * reasons, and the closed state after clear_services. The rows stay in the table from one case to
 * the next, so a case that adds or counts rows depends on what ran before it in the same process.
 */
#include "runtime/lifecycle/service_registry.hpp"

#include <gtest/gtest.h>

#include <string>

#include "tw/services.hpp"

namespace {

// Only the addresses matter: they differ, so a returned pointer tells which row answered.
int service_a, service_b, service_c;

// The table is process-wide. Each case runs in a process of its own under CTest; run together,
// they run in this order, shutdown last, and each copes with what the earlier ones registered.
TEST(ServiceRegistry, EmptyTableAnswersNull) {
    // 77 is a marker that no row uses as its version; finding it afterwards proves that a failed
    // lookup leaves the output alone.
    std::uint32_t version = 77;
    EXPECT_EQ(twmod_service(nullptr, 0, &version), nullptr);
    EXPECT_EQ(twmod_service("x", 0, &version), nullptr);
    EXPECT_EQ(version, 77u);
}

TEST(ServiceRegistry, LookupByExactNameAndMinimumVersion) {
    ASSERT_TRUE(tw::mod::register_service("x", 3, &service_a));
    struct lookup_case {
        const char* name;
        std::uint32_t min_version;
        void* expected;
        std::uint32_t stored;
    };
    // With "x" registered as version 3, a minimum of 2 or 3 finds it and stores 3, while 4 finds
    // nothing and leaves 77. The other names show that case and a trailing space count.
    for (const lookup_case c : {lookup_case{"x", 2, &service_a, 3}, {"x", 3, &service_a, 3},
                                {"x", 4, nullptr, 77}, {"X", 0, nullptr, 77}, {"x ", 0, nullptr, 77},
                                {"", 0, nullptr, 77}}) {
        std::uint32_t version = 77;
        EXPECT_EQ(twmod_service(c.name, c.min_version, &version), c.expected) << c.name << " " << c.min_version;
        EXPECT_EQ(version, c.stored) << c.name << " " << c.min_version;
    }
    // The version output is optional.
    EXPECT_EQ(twmod_service("x", 0, nullptr), &service_a);
}

TEST(ServiceRegistry, FirstQualifyingRowWins) {
    ASSERT_TRUE(tw::mod::register_service("y", 1, &service_b));
    ASSERT_TRUE(tw::mod::register_service("y", 5, &service_c));
    std::uint32_t version = 0;
    // A minimum of 2 skips the version 1 row and reaches version 5. A minimum of 0 stops at
    // version 1, so the lookup takes the earliest row that qualifies and not the highest version.
    EXPECT_EQ(twmod_service("y", 2, &version), &service_c);
    EXPECT_EQ(version, 5u);
    EXPECT_EQ(twmod_service("y", 0, &version), &service_b);
    EXPECT_EQ(version, 1u);
}

TEST(ServiceRegistry, RefusesBadRegistrations) {
    std::string why;
    EXPECT_FALSE(tw::mod::register_service(nullptr, 1, &service_a, &why));
    EXPECT_EQ(why, "service name is null");
    EXPECT_FALSE(tw::mod::register_service("", 1, &service_a, &why));
    EXPECT_EQ(why, "service name must have 1 to 47 characters");
    // 48 characters is one over the limit; the 47 further down are the longest name accepted.
    EXPECT_FALSE(tw::mod::register_service(std::string(48, 'n').c_str(), 1, &service_a, &why));
    EXPECT_EQ(why, "service name must have 1 to 47 characters");
    tw::mod::register_service("y", 5, &service_c); // an earlier case may have done it already
    // A different pointer does not make the row new: name and version together are the key, which
    // is why "y" can exist as both 1 and 5.
    EXPECT_FALSE(tw::mod::register_service("y", 5, &service_a, &why));
    EXPECT_EQ(why, "this service is already registered with this version");

    const std::string longest(47, 'n');
    EXPECT_TRUE(tw::mod::register_service(longest.c_str(), 1, &service_a, &why)) << why;
    EXPECT_EQ(twmod_service(longest.c_str(), 1, nullptr), &service_a);

    // Fill the table, whatever is in it already: at most 32 rows in all.
    int added = 0;
    // The bound of 32 ends the loop even if the table never refuses. Alone, this case has 2 rows
    // before the loop and adds 30; after the earlier cases there are 4, namely "x", two of "y" and
    // the long name, and it adds 28.
    while (added < 32 && tw::mod::register_service(("s" + std::to_string(added)).c_str(), 1, &service_b, &why))
        ++added;
    ASSERT_GE(added, 28) << "two rows above and at most two of earlier cases";
    ASSERT_LT(added, 32) << why;
    EXPECT_EQ(why, "service table is full (32 services)");
    EXPECT_FALSE(tw::mod::register_service("one too many", 1, &service_b, &why));
    EXPECT_EQ(why, "service table is full (32 services)");
    // The last row that fitted is still found, so the refusals did not disturb the table.
    EXPECT_EQ(twmod_service(("s" + std::to_string(added - 1)).c_str(), 0, nullptr), &service_b);
}

TEST(ServiceRegistry, AfterShutdownEveryLookupIsNull) {
    tw::mod::register_service("z", 1, &service_a);
    ASSERT_EQ(twmod_service("z", 0, nullptr), &service_a);
    // Clearing also closes the table for good in this process, so the registration below is
    // refused for shutdown and not for lack of room.
    tw::lifecycle::clear_services();
    std::uint32_t version = 77;
    for (const char* name : {"x", "y", "z", "s0"}) EXPECT_EQ(twmod_service(name, 0, &version), nullptr) << name;
    EXPECT_EQ(version, 77u);
    std::string why;
    EXPECT_FALSE(tw::mod::register_service("late", 1, &service_a, &why));
    EXPECT_EQ(why, "services are closed: the module is shutting down");
}

} // namespace
