// The launcher's command line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "standin/launcher_options.hpp"

namespace {

using tw::standin::parse_launcher_options;

// Calls parse_launcher_options directly, without starting a process, and inspects the ok flag, the
// options and the error text it returns. Accepted lines cover both spellings of a value, as the
// next word or after an equals sign, and options standing before, between and after DLL paths.
// Refused lines must also carry an error message. The tests share no state.
TEST(launcher_options, defaults_and_every_option) {
    const auto plain = parse_launcher_options({L"a.dll"});
    ASSERT_TRUE(plain.ok);
    EXPECT_EQ(plain.options.run_ms, 1000u);
    EXPECT_TRUE(plain.options.call_shutdown);
    EXPECT_TRUE(plain.options.unload);
    EXPECT_EQ(plain.options.dlls, (std::vector<std::wstring>{L"a.dll"}));

    // The lone "--" ends the options, so "--c.dll" after it is taken as a path although it starts
    // with dashes.
    const auto all = parse_launcher_options(
        {L"a.dll", L"--run-ms", L"250", L"b dir\\b.dll", L"--no-shutdown", L"--no-unload", L"--", L"--c.dll"});
    ASSERT_TRUE(all.ok) << all.error;
    EXPECT_EQ(all.options.run_ms, 250u);
    EXPECT_FALSE(all.options.call_shutdown);
    EXPECT_FALSE(all.options.unload);
    EXPECT_EQ(all.options.dlls, (std::vector<std::wstring>{L"a.dll", L"b dir\\b.dll", L"--c.dll"}));

    // Zero is a valid run time, and a line that names no DLL is accepted.
    const auto equals = parse_launcher_options({L"--run-ms=0"});
    ASSERT_TRUE(equals.ok);
    EXPECT_EQ(equals.options.run_ms, 0u);
    EXPECT_TRUE(equals.options.dlls.empty());

    // 86400000 ms is 24 hours and the largest value accepted; 86400001 is refused in the tests
    // below. The checks that follow pin the defaults of options this line does not give.
    const auto longest = parse_launcher_options({L"--run-ms", L"86400000"});
    ASSERT_TRUE(longest.ok);
    EXPECT_EQ(longest.options.run_ms, 86400000u);
    EXPECT_FALSE(longest.options.unload_always);
    EXPECT_TRUE(longest.options.stop_order.empty());
    EXPECT_FALSE(longest.options.after_ms.has_value());
    EXPECT_EQ(longest.options.ready_ms, 0u);
    EXPECT_FALSE(longest.options.reload_on_change);

    const auto reload = parse_launcher_options({L"--reload-on-change", L"a.dll"});
    ASSERT_TRUE(reload.ok) << reload.error;
    EXPECT_TRUE(reload.options.reload_on_change);
    EXPECT_EQ(reload.options.dlls, (std::vector<std::wstring>{L"a.dll"}));
    // A reload replaces the loaded module, which --no-unload forbids, so the pair is refused
    // although each option is valid alone.
    const auto no_unload = parse_launcher_options({L"--reload-on-change", L"--no-unload", L"a.dll"});
    EXPECT_FALSE(no_unload.ok);
    EXPECT_EQ(no_unload.error, "--reload-on-change and --no-unload contradict each other");
}

TEST(launcher_options, ready_ms) {
    const auto r = parse_launcher_options({L"--ready-ms", L"30000", L"a.dll"});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.options.ready_ms, 30000u);
    const auto equals = parse_launcher_options({L"a.dll", L"--ready-ms=5"});
    ASSERT_TRUE(equals.ok) << equals.error;
    EXPECT_EQ(equals.options.ready_ms, 5u);
}

TEST(launcher_options, unload_always_stop_order_and_after_ms) {
    // The indices come before the DLLs they refer to, so their range can be checked only after the
    // whole line is read: 2 is valid because three DLLs follow. The given order is kept, and index
    // 1 may stay unnamed.
    const auto r = parse_launcher_options({L"--stop-order", L"2,0", L"a.dll", L"b.dll", L"--unload-always",
                                           L"c.dll", L"--after-ms", L"1000"});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_TRUE(r.options.unload_always);
    EXPECT_EQ(r.options.stop_order, (std::vector<std::size_t>{2, 0}));
    ASSERT_TRUE(r.options.after_ms.has_value());
    EXPECT_EQ(*r.options.after_ms, 1000u);
    EXPECT_EQ(r.options.dlls.size(), 3u);

    const auto equals = parse_launcher_options({L"--stop-order=1", L"a.dll", L"b.dll", L"--after-ms=0"});
    ASSERT_TRUE(equals.ok) << equals.error;
    EXPECT_EQ(equals.options.stop_order, (std::vector<std::size_t>{1}));
    ASSERT_TRUE(equals.options.after_ms.has_value());
    EXPECT_EQ(*equals.options.after_ms, 0u);
    EXPECT_FALSE(equals.options.gone_ms.has_value());
}

TEST(launcher_options, gone_ms) {
    const auto r = parse_launcher_options({L"a.dll", L"--gone-ms", L"20000"});
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_TRUE(r.options.gone_ms.has_value());
    EXPECT_EQ(*r.options.gone_ms, 20000u);
    const auto equals = parse_launcher_options({L"--gone-ms=0", L"a.dll"});
    ASSERT_TRUE(equals.ok) << equals.error;
    // The fallback 7 tells an absent option from a given zero: absent would yield 7, while
    // --gone-ms=0 yields 0.
    EXPECT_EQ(equals.options.gone_ms.value_or(7), 0u);
    for (const auto& bad : std::vector<std::vector<std::wstring>>{
             {L"--gone-ms"}, {L"--gone-ms", L"-1"}, {L"--gone-ms", L"86400001"}, {L"--gone-ms="}, {L"--gone-msx"}})
        EXPECT_FALSE(parse_launcher_options(bad).ok);
}

TEST(launcher_options, refuses_bad_words) {
    // The last --run-ms number does not fit in 64 bits, so overflow must be refused rather than
    // wrapped. Words such as --run-msx show that option names match whole, not by prefix. For
    // --stop-order, index 1 with one DLL is out of range, as is 0 with none, and 0,1,0 repeats an
    // index.
    const std::vector<std::vector<std::wstring>> cases = {
        {L"--run-ms"},           {L"--run-ms", L""},        {L"--run-ms", L"12x"}, {L"--run-ms=-1"},
        {L"--run-ms", L"86400001"}, {L"--run-ms", L"99999999999999999999"}, {L"--run-ms="},
        {L"--unknown"},          {L"a.dll", L""},           {L"--no-shutdown=1"},
        {L"--run-msx", L"5"},    {L"--after-ms"},           {L"--after-ms", L"-1"}, {L"--after-ms", L"86400001"},
        {L"--after-ms="},        {L"--after-msx"},          {L"--unload-always=1"},
        {L"--unload-always", L"--no-unload", L"a.dll"},
        {L"--stop-order"},       {L"--stop-order", L"", L"a.dll"}, {L"--stop-order", L"0,", L"a.dll"},
        {L"--stop-order", L",0", L"a.dll"}, {L"--stop-order", L"0,,1", L"a.dll", L"b.dll"},
        {L"--stop-order", L"x", L"a.dll"},  {L"--stop-order", L"1", L"a.dll"},
        {L"--stop-order", L"0,1,0", L"a.dll", L"b.dll"}, {L"--stop-order", L"99999999999999", L"a.dll"},
        {L"--stop-order", L"0"},
        {L"--ready-ms"},         {L"--ready-ms", L"x"},     {L"--ready-ms", L"86400001"}, {L"--ready-msx=1"},
    };
    for (const auto& args : cases) {
        const auto r = parse_launcher_options(args);
        // Each case has at least one word, so args[0] exists; copying it character by character is
        // enough because these words are ASCII.
        EXPECT_FALSE(r.ok) << args.size() << " " << std::string(args[0].begin(), args[0].end());
        EXPECT_FALSE(r.error.empty());
    }
}

} // namespace
