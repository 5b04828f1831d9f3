#include "runtime/lifecycle/service_registry.hpp"

#include <gtest/gtest.h>

#include <string>

#include "tw/services.hpp"

namespace {

int service_a, service_b, service_c;

// The table is process-wide; the cases run in this order, shutdown last.
TEST(ServiceRegistry, EmptyTableAnswersNull) {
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
    for (const lookup_case c : {lookup_case{"x", 2, &service_a, 3}, {"x", 3, &service_a, 3},
                                {"x", 4, nullptr, 77}, {"X", 0, nullptr, 77}, {"x ", 0, nullptr, 77},
                                {"", 0, nullptr, 77}}) {
        std::uint32_t version = 77;
        EXPECT_EQ(twmod_service(c.name, c.min_version, &version), c.expected) << c.name << " " << c.min_version;
        EXPECT_EQ(version, c.stored) << c.name << " " << c.min_version;
    }
    EXPECT_EQ(twmod_service("x", 0, nullptr), &service_a);
}

TEST(ServiceRegistry, FirstQualifyingRowWins) {
    ASSERT_TRUE(tw::mod::register_service("y", 1, &service_b));
    ASSERT_TRUE(tw::mod::register_service("y", 5, &service_c));
    std::uint32_t version = 0;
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
    EXPECT_FALSE(tw::mod::register_service(std::string(48, 'n').c_str(), 1, &service_a, &why));
    EXPECT_EQ(why, "service name must have 1 to 47 characters");
    EXPECT_FALSE(tw::mod::register_service("y", 5, &service_a, &why));
    EXPECT_EQ(why, "this service is already registered with this version");

    const std::string longest(47, 'n');
    EXPECT_TRUE(tw::mod::register_service(longest.c_str(), 1, &service_a, &why)) << why;
    EXPECT_EQ(twmod_service(longest.c_str(), 1, nullptr), &service_a);

    // 4 rows so far; fill up to 32.
    for (int i = 4; i < 32; ++i)
        ASSERT_TRUE(tw::mod::register_service(("s" + std::to_string(i)).c_str(), 1, &service_b, &why)) << why;
    EXPECT_FALSE(tw::mod::register_service("one too many", 1, &service_b, &why));
    EXPECT_EQ(why, "service table is full (32 services)");
    EXPECT_EQ(twmod_service("s31", 0, nullptr), &service_b);
}

TEST(ServiceRegistry, AfterShutdownEveryLookupIsNull) {
    tw::lifecycle::clear_services();
    std::uint32_t version = 77;
    for (const char* name : {"x", "y", "s31"}) EXPECT_EQ(twmod_service(name, 0, &version), nullptr) << name;
    EXPECT_EQ(version, 77u);
    std::string why;
    EXPECT_FALSE(tw::mod::register_service("late", 1, &service_a, &why));
    EXPECT_EQ(why, "services are closed: the module is shutting down");
}

} // namespace
