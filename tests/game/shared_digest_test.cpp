// Several mod modules in one stand-in game process, each with its own copy of the runtime,
// share one digest of the executable: it is read once, read again when the file changed, and
// read again when the shared record does not validate. The hashes figure is the record's own
// count of whole-file passes in the process.
#include <gtest/gtest.h>

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "runtime/game/file_digest.hpp"
#include "runtime/game/shared_digest_record.hpp"
#include "tests/game/game_copy.hpp"
#include "tests/support/process_runner.hpp"

namespace {

using namespace test_support;

std::map<std::string, std::string> fields_of(const std::string& line) {
    std::map<std::string, std::string> fields;
    std::size_t at = line.find(' ');
    while (at != std::string::npos) {
        const std::size_t next = line.find(' ', at + 1);
        const std::string word = line.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1);
        const auto eq = word.find('=');
        if (eq != std::string::npos) fields[word.substr(0, eq)] = word.substr(eq + 1);
        at = next;
    }
    return fields;
}

struct share_case {
    const char* test;
    const wchar_t* exe;
    std::string scenario;
    std::vector<int> states; // each module's first state: 0 running, 2 refused
    int hashes;
    bool record = true; // the record exists at the end
};

void PrintTo(const share_case& c, std::ostream* os) { *os << c.test; }

std::string digest_of(const std::filesystem::path& file) {
    std::string digest, error;
    EXPECT_TRUE(tw::game::sha256_file(file.wstring(), digest, error)) << error;
    return digest;
}

class SharedDigest : public ::testing::TestWithParam<share_case> {};

TEST_P(SharedDigest, ModulesHashOnlyWhatTheRecordCannotVouchFor) {
    const share_case& c = GetParam();
    SetEnvironmentVariableA("TW_DIGEST_SCENARIO", c.scenario.c_str());
    const auto game = game_test::copy_game(
        std::string("shared_digest_") + c.test, c.exe, c.exe,
        {L"digest_share_probe.dll"});
    for (std::size_t i = 0; i < c.states.size(); ++i)
        std::filesystem::copy_file(L"digest_share_mod.dll",
                                   game.folder / (L"digest_share_mod_" + std::to_wstring(i) + L".dll"));
    const std::string original = digest_of(game.exe);
    const process_result run = game_test::run_probe(game, L"digest_share_probe.dll");
    SetEnvironmentVariableA("TW_DIGEST_SCENARIO", nullptr);
    ASSERT_TRUE(run.started);
    EXPECT_EQ(run.exit_code, 0u) << run.output;
    EXPECT_TRUE(lines_starting(run.output, "digest_change: ").empty()) << run.output;

    std::vector<std::string> expected_modules;
    for (std::size_t i = 0; i < c.states.size(); ++i)
        expected_modules.push_back("digest_module: index=" + std::to_string(i) + " state=" + std::to_string(c.states[i]));
    EXPECT_EQ(lines_starting(run.output, "digest_module: "), expected_modules) << run.output;

    const auto records = lines_starting(run.output, "digest_record: ");
    ASSERT_EQ(records.size(), 1u) << run.output;
    auto record = fields_of(records[0]);
    if (!c.record) {
        // No record could be made; every module still accepted the game.
        EXPECT_EQ(record["present"], "0") << run.output;
        return;
    }
    EXPECT_EQ(record["present"], "1");
    EXPECT_EQ(record["valid"], "1") << "the record does not vouch for the file as it is now";
    EXPECT_EQ(record["hashes"], std::to_string(c.hashes)) << run.output;
    // The record holds the digest of the file as the game ended with it.
    const auto file_lines = lines_starting(run.output, "digest_file: ");
    ASSERT_EQ(file_lines.size(), 1u);
    EXPECT_EQ(record["digest"], file_lines[0].substr(13));
    if (c.scenario == "grown") EXPECT_NE(record["digest"], original);
    else EXPECT_EQ(record["digest"], original);
}

std::vector<share_case> cases() {
    std::vector<share_case> all = {
        {"together", L"tidewright64.exe", "together", {0, 0, 0, 0}, 1},
        {"server_together", L"server64.exe", "together", {0, 0, 0, 0}, 1},
        {"one_by_one", L"tidewright64.exe", "one_by_one", {0, 0, 0}, 1},
        {"write_time", L"tidewright64.exe", "write_time", {0, 0}, 2},
        // Grown by a byte: the second module reads it again and refuses the game.
        {"grown", L"tidewright64.exe", "grown", {0, 2}, 2},
        // The same bytes, size and write time in another file: still read again.
        {"replaced", L"server64.exe", "replaced", {0, 0}, 2},
        // Trusted, its digest would have refused the game.
        {"forged", L"tidewright64.exe", "forged", {0, 0}, 1},
        // No record can be made: each module hashes by itself.
        {"squatted", L"tidewright64.exe", "squatted", {0, 0}, 0, false},
    };
    using tw::game::shared_digest_record;
    const struct {
        const char* field;
        std::size_t offset;
    } garbles[] = {
        {"magic", offsetof(shared_digest_record, magic)},
        {"version", offsetof(shared_digest_record, version)},
        {"size", offsetof(shared_digest_record, size)},
        {"process_id", offsetof(shared_digest_record, process_id)},
        {"file_id", offsetof(shared_digest_record, identity) + 8},
        {"digest", offsetof(shared_digest_record, digest) + 5},
        {"check", offsetof(shared_digest_record, check) + 31},
    };
    for (const auto& g : garbles)
        all.push_back({g.field, L"tidewright64.exe", "garbled=" + std::to_string(g.offset), {0, 0}, 2});
    return all;
}

INSTANTIATE_TEST_SUITE_P(Scenarios, SharedDigest, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return std::string(info.param.test); });

} // namespace
