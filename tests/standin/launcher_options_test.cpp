// The launcher's command line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "standin/launcher_options.hpp"

namespace {

using tw::standin::parse_launcher_options;

TEST(launcher_options, defaults_and_every_option) {
    const auto plain = parse_launcher_options({L"a.dll"});
    ASSERT_TRUE(plain.ok);
    EXPECT_EQ(plain.options.run_ms, 1000u);
    EXPECT_TRUE(plain.options.call_shutdown);
    EXPECT_TRUE(plain.options.unload);
    EXPECT_EQ(plain.options.dlls, (std::vector<std::wstring>{L"a.dll"}));

    const auto all = parse_launcher_options(
        {L"a.dll", L"--run-ms", L"250", L"b dir\\b.dll", L"--no-shutdown", L"--no-unload", L"--", L"--c.dll"});
    ASSERT_TRUE(all.ok) << all.error;
    EXPECT_EQ(all.options.run_ms, 250u);
    EXPECT_FALSE(all.options.call_shutdown);
    EXPECT_FALSE(all.options.unload);
    EXPECT_EQ(all.options.dlls, (std::vector<std::wstring>{L"a.dll", L"b dir\\b.dll", L"--c.dll"}));

    const auto equals = parse_launcher_options({L"--run-ms=0"});
    ASSERT_TRUE(equals.ok);
    EXPECT_EQ(equals.options.run_ms, 0u);
    EXPECT_TRUE(equals.options.dlls.empty());

    const auto longest = parse_launcher_options({L"--run-ms", L"86400000"});
    ASSERT_TRUE(longest.ok);
    EXPECT_EQ(longest.options.run_ms, 86400000u);
}

TEST(launcher_options, refuses_bad_words) {
    const std::vector<std::vector<std::wstring>> cases = {
        {L"--run-ms"},           {L"--run-ms", L""},        {L"--run-ms", L"12x"}, {L"--run-ms=-1"},
        {L"--run-ms", L"86400001"}, {L"--run-ms", L"99999999999999999999"}, {L"--run-ms="},
        {L"--unknown"},          {L"a.dll", L""},           {L"--no-shutdown=1"},
    };
    for (const auto& args : cases) {
        const auto r = parse_launcher_options(args);
        EXPECT_FALSE(r.ok) << args.size();
        EXPECT_FALSE(r.error.empty());
    }
}

} // namespace
