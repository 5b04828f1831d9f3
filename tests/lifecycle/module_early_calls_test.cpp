// The game API called too early (while the module loads) and once the game is identified, in
// the stand-in client and server.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "module_test_support.hpp"

namespace {

using namespace module_test;

// The RVA a mapping table of data/ gives the function name.
std::uint32_t mapping_rva(const char* table, const std::string& name) {
    const char* source = std::getenv("TW_SOURCE_DIR");
    // Without TW_SOURCE_DIR the table is looked up below the current directory. A file that does
    // not open yields no lines, so the result is then 0, which the test's ASSERT_NE catches.
    std::ifstream in(std::filesystem::path(source != nullptr ? source : ".") / "data" / table);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string field_name, rva;
        // Fields are separated by tabs, name first and hexadecimal RVA second. The name must match
        // exactly and the first matching row wins, so a header row is passed over without special
        // care.
        if (std::getline(fields, field_name, '\t') && std::getline(fields, rva, '\t') && field_name == name)
            return static_cast<std::uint32_t>(std::stoul(rva, nullptr, 16));
    }
    return 0;
}

// A client-build RVA carried over to the server build by data/rva_translation.tsv, or 0.
std::uint32_t mapping_rva_translated(std::uint32_t client_rva) {
    const char* source = std::getenv("TW_SOURCE_DIR");
    std::ifstream in(std::filesystem::path(source != nullptr ? source : ".") / "data" / "rva_translation.tsv");
    std::string line;
    std::getline(in, line); // the header
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string from, to, length;
        // The last read takes the rest of the line as the length; a row with fewer than three
        // fields is skipped.
        if (!std::getline(fields, from, '\t') || !std::getline(fields, to, '\t') || !std::getline(fields, length)) continue;
        const auto f = std::stoul(from, nullptr, 16), t = std::stoul(to, nullptr, 16), l = std::stoul(length, nullptr, 16);
        // A row covers client RVAs from f up to but not including f + l. With f = 0x1000, t =
        // 0x3000 and l = 0x20, 0x1010 becomes 0x3010 while 0x1020 is not covered. Testing f first
        // keeps the unsigned subtraction from wrapping.
        if (f <= client_rva && client_rva - f < l) return static_cast<std::uint32_t>(t + (client_rva - f));
    }
    return 0;
}

std::string hex(std::uint64_t value) {
    char text[32];
    // Lower-case digits without padding, as the mod's log lines have them: 0x1406F4540 gives
    // "0x1406f4540".
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

const std::string too_early = "the game is not identified yet";
// What the mod must log about calls made before the game was identified: null addresses, hook
// result 2, and the same reason after each refusal.
const std::string early_line = "[test_early_calls_mod] early: game_address=null function=null hook=2 (" + too_early +
                               ") text=refused (" + too_early + ") mark=refused (" + too_early +
                               ") current_text=null object7=null object8=null tick=0 (" + too_early + ")";

class EarlyCalls : public ::testing::TestWithParam<const wchar_t*> {};

TEST_P(EarlyCalls, SayTheGameIsNotIdentifiedYetAndWorkOnceItIs) {
    const std::wstring game = GetParam();
    const bool server = game == L"server64.exe";
    const auto folder = fresh_folder("early_calls_" + to_utf8(game));
    const auto run = run_in_folder(game + L" --run-ms 6000 test_early_calls_mod.dll", folder);
    ASSERT_TRUE(run.started);
    EXPECT_EQ(run.exit_code, 0u) << run.output;
    EXPECT_EQ(lines_starting(run.output, "shutdown: "),
              std::vector<std::string>{"shutdown: index=0 name=\"test_early_calls_mod\" result=0"})
        << run.output;

    // The log holds absolute addresses, so each expected one is this base plus an RVA; the
    // client's per-frame function is at 0x1408DC720.
    const std::uint64_t base = 0x140000000;
    const std::uint32_t per_frame = server ? 0x6F4540 : 0x8DC720;
    const std::uint32_t function = mapping_rva(server ? "server_mapping.tsv" : "client_mapping.tsv", "server.getPlayers");
    ASSERT_NE(function, 0u);
    // 0xCF6400 is an RVA of the client build, so the server run needs it translated. Object 7 then
    // lies 7 * 256 = 0x700 bytes into the table.
    const std::uint32_t markable_table = server ? mapping_rva_translated(0xCF6400) : 0xCF6400;
    // The whole log is compared in order, so an extra or missing line fails the test too.
    EXPECT_EQ(read_log_lines(folder),
              (std::vector<std::string>{
                  // The prefix is there before the worker thread sets it.
                  "[test_early_calls_mod] logged while the module loads",
                  "[test_early_calls_mod] loaded (game at 0x140000000, mapping 1.15.27 build 26998475)",
                  early_line,
                  "[test_early_calls_mod] started: game_address=" + hex(base + per_frame) +
                      " function=" + hex(base + function) + " hook=0 () text=ok () mark=ok ()" +
                      " current_text=" + (server ? "null" : "readable") + " object7=" +
                      hex(base + markable_table + 7 * 256) + " object8=null",
                  "[test_early_calls_mod] unloaded (0 hooks removed)"}));
}

INSTANTIATE_TEST_SUITE_P(ClientAndServer, EarlyCalls, ::testing::Values(L"tidewright64.exe", L"server64.exe"));

} // namespace
