// The game verification for real, inside stand-in game processes started under several names
// and with changed files or changed code.
#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/game/file_digest.hpp"
#include "tests/game/game_copy.hpp"
#include "tests/support/process_runner.hpp"

namespace {

using namespace test_support;
namespace fs = std::filesystem;

// Each pair of whitespace-separated words in the file is a build name and its digest; a name that
// appears twice keeps the later digest. The tests look up "server" and "client", and a name absent
// from the file would read as an empty string through operator[].
std::map<std::string, std::string> digests_from_data() {
    std::ifstream in(fs::path(std::getenv("TW_SOURCE_DIR")) / "data" / "digests.txt");
    std::map<std::string, std::string> d;
    std::string build, hex;
    while (in >> build >> hex) d[build] = hex;
    return d;
}

// The fields of one "verify: call=N ..." line.
std::map<std::string, std::string> report_of(const std::string& output, int call) {
    // A field the probe did not print is absent here, so a caller's r["x"] yields an empty string
    // and its comparison with a real value fails instead of crashing.
    std::map<std::string, std::string> fields;
    // The space after the number ends the match, so call 1 does not also pick up a line of call
    // 10.
    for (const auto& line : lines_starting(output, "verify: call=" + std::to_string(call) + " ")) {
        // The first 8 characters are "verify: ". The words after them start with call=N, so the
        // call number becomes a field like the others.
        std::istringstream words(line.substr(8));
        std::string word;
        while (words >> word) {
            const auto eq = word.find('=');
            if (eq != std::string::npos) fields[word.substr(0, eq)] = word.substr(eq + 1);
        }
    }
    // The reason has its own line because its text contains spaces, which the word split above
    // would cut apart.
    const auto reasons = lines_starting(output, "reason: call=" + std::to_string(call) + " ");
    // The prefix is 15 characters for any one-digit call number. An empty reason leaves a line of
    // just those 15, and substr(15) then gives an empty string.
    if (!reasons.empty()) fields["reason"] = reasons[0].substr(std::string("reason: call=1 ").size());
    return fields;
}

using game_test::game_copy;

// The stand-in executable copied under a new name, with its host DLL and the probe beside it.
game_copy copy_game(const std::string& test, const std::wstring& from, const std::wstring& as) {
    return game_test::copy_game("verify_" + test, from, as, {L"verify_probe.dll"});
}

// EXPECT is used because ASSERT needs a function returning void. After a failed start the caller
// still gets the output, and its own checks on the fields fail too.
std::string run_probe(const game_copy& c) {
    const auto run = game_test::run_probe(c, L"verify_probe.dll");
    EXPECT_TRUE(run.started);
    return run.output;
}

// A null value removes the variable, and the probe then uses its default: both checks on, no
// changed entry, no second call. All four are written each time, so nothing carries over from an
// earlier test. TW_VERIFY_RACE and TW_VERIFY_MOVE_EXE are not among them; the tests that set those
// clear them again.
void set_options(const char* digest, const char* signatures, const char* corrupt, const char* second) {
    SetEnvironmentVariableA("TW_VERIFY_DIGEST", digest);
    SetEnvironmentVariableA("TW_VERIFY_SIGNATURES", signatures);
    SetEnvironmentVariableA("TW_VERIFY_CORRUPT_ENTRY", corrupt);
    SetEnvironmentVariableA("TW_VERIFY_SECOND", second);
}

// The expected values are text exactly as the probe prints it. The test field names both the copy
// and the test instance, so it must be unique and hold only letters, digits and underscores.
struct accepted_case {
    const char* test;
    const wchar_t* from;
    const wchar_t* as;
    const char* is_server;
    const char* resolve_per_frame;
    const char* resolve_class;
};

class VerifyAccepted : public ::testing::TestWithParam<accepted_case> {};

TEST_P(VerifyAccepted, WithAllEntriesMatching) {
    const auto& p = GetParam();
    set_options("1", "1", nullptr, "1");
    const auto output = run_probe(copy_game(p.test, p.from, p.as));
    auto r = report_of(output, 1);
    EXPECT_EQ(r["result"], "1") << output;
    EXPECT_EQ(r["verified"], "1");
    EXPECT_EQ(r["is_server"], p.is_server);
    EXPECT_EQ(r["digest_checked"], "1");
    EXPECT_EQ(r["digest_ok"], "1");
    EXPECT_EQ(r["signatures_checked"], "1");
    EXPECT_EQ(r["signatures_ok"], "1");
    EXPECT_EQ(r["matched"], "194");
    EXPECT_EQ(r["total"], "194");
    EXPECT_EQ(r["base"], "0x140000000");
    EXPECT_EQ(r["reason"], "");
    // The probe resolves the client rvas 0x8DC720 and 0xB792A0. On the client they are simply
    // added to the base: 0x140000000 + 0x8DC720 = 0x1408dc720. On the server the first is
    // translated to 0x1406f4540 and the second has no address, printed as 0x0. Comparing whole
    // vectors also demands exactly one such line.
    EXPECT_EQ(lines_starting(output, "context: "),
              std::vector<std::string>{std::string("context: base=0x140000000 resolve_per_frame=") +
                                       p.resolve_per_frame + " resolve_class=" + p.resolve_class});
    // A second call after a success returns at once, whatever it asks for, with the same report.
    auto second = report_of(output, 2);
    // Only the call number may differ. The probe inverts both options for its second call, so that
    // call asks for no checks, yet digest_checked and signatures_checked must still read 1 from
    // the first.
    r.erase("call");
    second.erase("call");
    EXPECT_EQ(second, r);
}

// The upper-case server is still taken as the server, while the client passes under any other name
// because every name but server64.exe selects the client mapping.
INSTANTIATE_TEST_SUITE_P(
    Names, VerifyAccepted,
    ::testing::Values(accepted_case{"client", L"tidewright64.exe", L"tidewright64.exe", "0", "0x1408dc720", "0x140b792a0"},
                      accepted_case{"server", L"server64.exe", L"server64.exe", "1", "0x1406f4540", "0x0"},
                      accepted_case{"server_caps", L"server64.exe", L"SERVER64.EXE", "1", "0x1406f4540", "0x0"},
                      accepted_case{"client_renamed", L"tidewright64.exe", L"my_game.exe", "0", "0x1408dc720", "0x140b792a0"}),
    [](const auto& info) { return std::string(info.param.test); });

// resolve is called without a lock from any thread: while the check runs it answers null or
// the final address, never the client's address on the server's base.
TEST(VerifyAccepted, ResolveDuringTheCheckNeverAnswersAnotherBuildsAddress) {
    for (const wchar_t* exe : {L"server64.exe", L"tidewright64.exe"}) {
        set_options("0", "0", nullptr, "0");
        SetEnvironmentVariableA("TW_VERIFY_RACE", "1");
        const auto output = run_probe(copy_game(exe == std::wstring(L"server64.exe") ? "race_server" : "race_client",
                                                exe, exe));
        // Cleared right after the run, or every later probe would start the reader thread too.
        SetEnvironmentVariableA("TW_VERIFY_RACE", nullptr);
        EXPECT_EQ(report_of(output, 1)["result"], "1") << output;
        const auto race = lines_starting(output, "race: ");
        ASSERT_EQ(race.size(), 1u) << output;
        // The leading space and the zero together rule out other counts: " wrong=10" does not
        // contain " wrong=0".
        EXPECT_NE(race[0].find(" wrong=0"), std::string::npos) << race[0];
    }
}

// The digest is compared first and its mismatch ends the check, so the signatures are not looked
// at and matched stays 0. The copy is unchanged, which is why the reason shows the server's
// recorded digest.
TEST(VerifyRefused, ServerUnderAnotherNameIsCheckedAgainstTheClientMapping) {
    set_options("1", "1", nullptr, nullptr);
    const auto c = copy_game("server_bak", L"server64.exe", L"server64.exe.bak");
    const auto output = run_probe(c);
    auto r = report_of(output, 1);
    EXPECT_EQ(r["result"], "0") << output;
    EXPECT_EQ(r["is_server"], "0");
    EXPECT_EQ(r["digest_checked"], "1");
    EXPECT_EQ(r["digest_ok"], "0");
    EXPECT_EQ(r["signatures_checked"], "0");
    EXPECT_EQ(r["matched"], "0");
    EXPECT_EQ(r["total"], "194");
    EXPECT_EQ(r["reason"], "SHA-256 does not match the mapping (running binary: " + digests_from_data()["server"] + ")");
    // The module was found: base and translate stay as found (the client mapping: no translation).
    EXPECT_EQ(lines_starting(output, "context: "),
              std::vector<std::string>{"context: base=0x140000000 resolve_per_frame=0x1408dc720 resolve_class=0x140b792a0"});
}

TEST(VerifyRefused, OneChangedByteInTheFileGivesThatFilesDigest) {
    set_options("1", "1", nullptr, nullptr);
    for (const wchar_t* exe : {L"tidewright64.exe", L"server64.exe"}) {
        const auto c = copy_game(to_utf8(exe) + "_changed", exe, exe);
        // Change the last byte of the file: file data, never executed.
        std::string bytes = read_file(c.exe);
        // Guards the call to back() below, which needs a non-empty string, and shows that the file
        // was really read.
        ASSERT_GT(bytes.size(), 1000u);
        bytes.back() = static_cast<char>(bytes.back() ^ 0x01);
        write_file(c.exe, bytes);
        std::string digest, error;
        // Computed after the write, so it is the digest of the changed file that the reason must
        // quote.
        ASSERT_TRUE(tw::game::sha256_file(c.exe.wstring(), digest, error)) << error;
        EXPECT_NE(digest, digests_from_data()[std::wstring(exe) == L"server64.exe" ? "server" : "client"]);

        const auto output = run_probe(c);
        auto r = report_of(output, 1);
        EXPECT_EQ(r["result"], "0") << output;
        EXPECT_EQ(r["digest_ok"], "0");
        EXPECT_EQ(r["matched"], "0");
        EXPECT_EQ(r["reason"], "SHA-256 does not match the mapping (running binary: " + digest + ")");
    }
}

TEST(VerifyRefused, ChangedCodeFailsAtThatEntryWithTheCountBeforeIt) {
    for (const wchar_t* exe : {L"tidewright64.exe", L"server64.exe"}) {
        // The first, a middle and the last index of the 194 entries.
        for (const char* entry : {"0", "57", "193"}) {
            set_options("0", "1", entry, "1");
            const auto c = copy_game(to_utf8(exe) + "_code_" + entry, exe, exe);
            const auto output = run_probe(c);
            const auto expect = lines_starting(output, "expect: index=");
            ASSERT_EQ(expect.size(), 1u) << output;
            // The index comes from the probe, not from entry, because an earlier entry may share
            // the changed function and fail first. The number starts at position 14: in "expect:
            // index=57 name=..." the next space is at 16, giving 2 characters.
            const std::string index = expect[0].substr(14, expect[0].find(' ', 14) - 14);
            const std::string name = expect[0].substr(expect[0].find("name=") + 5);
            auto r = report_of(output, 1);
            EXPECT_EQ(r["result"], "0") << output;
            EXPECT_EQ(r["digest_checked"], "0");
            // A digest that was not checked is reported as ok, whereas unchecked signatures are
            // reported as not ok, as the second call shows.
            EXPECT_EQ(r["digest_ok"], "1");
            EXPECT_EQ(r["signatures_checked"], "1");
            EXPECT_EQ(r["signatures_ok"], "0");
            // Entries are checked in order up to the first failure, so the count of matches equals
            // the failing index: 0 when the first entry fails, 193 when the last does.
            EXPECT_EQ(r["matched"], index);
            EXPECT_EQ(r["reason"], "signature does not match: " + name);
            // A second call after a failure runs again: the byte is repaired, the digest is
            // checked this time and the signatures are not.
            auto second = report_of(output, 2);
            // The digest passes because only memory was changed, never the file. The count and the
            // reason of the failed call must not linger in the new report.
            EXPECT_EQ(second["result"], "1") << output;
            EXPECT_EQ(second["digest_checked"], "1");
            EXPECT_EQ(second["digest_ok"], "1");
            EXPECT_EQ(second["signatures_checked"], "0");
            EXPECT_EQ(second["signatures_ok"], "0");
            EXPECT_EQ(second["matched"], "0");
            EXPECT_EQ(second["reason"], "");
        }
    }
}

TEST(VerifyRefused, ExecutableFileGoneByItsPathIsNotComputable) {
    // The executable renamed while it runs: its path no longer names a file.
    for (const wchar_t* exe : {L"tidewright64.exe", L"server64.exe"}) {
        set_options("1", "1", nullptr, nullptr);
        SetEnvironmentVariableA("TW_VERIFY_MOVE_EXE", "1");
        const auto c = copy_game(to_utf8(exe) + "_moved", exe, exe);
        const auto output = run_probe(c);
        SetEnvironmentVariableA("TW_VERIFY_MOVE_EXE", nullptr);
        // Without a successful rename the file would still be readable and the expectations below
        // would not apply.
        ASSERT_EQ(lines_starting(output, "moved: "), std::vector<std::string>{"moved: 1"}) << output;
        auto r = report_of(output, 1);
        EXPECT_EQ(r["result"], "0") << output;
        EXPECT_EQ(r["verified"], "0");
        // The name is still known after the rename, so the mapping is chosen as usual and only the
        // digest fails.
        EXPECT_EQ(r["is_server"], std::wstring(exe) == L"server64.exe" ? "1" : "0");
        EXPECT_EQ(r["digest_checked"], "1");
        EXPECT_EQ(r["digest_ok"], "0");
        EXPECT_EQ(r["signatures_checked"], "0");
        EXPECT_EQ(r["signatures_ok"], "0");
        EXPECT_EQ(r["matched"], "0");
        EXPECT_EQ(r["total"], "194");
        EXPECT_EQ(r["base"], "0x140000000");
        EXPECT_EQ(r["reason"], "SHA-256 not computable: file not readable");
    }
}

// The total still gives the size of the chosen mapping, although none of its entries is compared.
TEST(VerifyAcceptedWithoutChecks, AnyExecutableWhosePathReads) {
    // Nothing checked: any executable whose path reads is accepted.
    set_options("0", "0", nullptr, nullptr);
    const auto c = copy_game("no_checks", L"tidewright64.exe", L"some_tool.exe");
    const auto output = run_probe(c);
    auto r = report_of(output, 1);
    EXPECT_EQ(r["result"], "1") << output;
    EXPECT_EQ(r["digest_checked"], "0");
    EXPECT_EQ(r["digest_ok"], "1");
    EXPECT_EQ(r["signatures_checked"], "0");
    EXPECT_EQ(r["signatures_ok"], "0");
    EXPECT_EQ(r["matched"], "0");
    EXPECT_EQ(r["total"], "194");
}

} // namespace
