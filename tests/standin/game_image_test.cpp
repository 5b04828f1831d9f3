// The stand-in game as it runs: a probe DLL loaded into the client and the server checks the
// game's locations against the data tables, and the host refuses a damaged build descriptor.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

#include "tests/standin/game_data_files.hpp"
#include "tests/standin/standin_process.hpp"

namespace {

using namespace tw::standin_test;

const std::string data_dir = TW_STANDIN_DATA_DIR;

// One build under test. with_group must fit the table named in mapping, since it sets the column
// count read_mapping insists on; it also picks the test's name suffix.
struct build_case {
    const wchar_t* exe;
    const char* mapping;
    bool with_group;
};

class game_image_test : public ::testing::TestWithParam<build_case> {
protected:
    // Runs the build for 100 ms with the modules in before, then the probe. The probe goes last,
    // so its index in the output equals the number of modules ahead of it. data is the directory
    // handed over in TW_STANDIN_DATA.
    run_result run_probe(const std::wstring& data, std::vector<std::wstring> before = {}) {
        std::vector<std::wstring> args = {L"--run-ms", L"100"};
        args.insert(args.end(), before.begin(), before.end());
        args.push_back(bin_dir() + L"\\standin_probe.dll");
        run_result r = run_process(bin_dir() + L"\\" + GetParam().exe, args, {{L"TW_STANDIN_DATA", data}});
        EXPECT_TRUE(r.started);
        EXPECT_FALSE(r.timed_out) << r.output;
        return r;
    }
    std::size_t probe_index(const run_result& r) {
        const auto loads = lines_with_prefix(r.output, "load: ");
        return loads.size() - 1;
    }
};

TEST_P(game_image_test, the_running_game_holds_every_described_location) {
    std::vector<mapping_row> rows;
    std::string error;
    // The row count from this reader is the expected total further down, so the test cannot go on
    // without the table.
    ASSERT_TRUE(read_mapping(data_dir + "/" + GetParam().mapping, GetParam().with_group, rows, error)) << error;

    const run_result r = run_probe(windows_path(data_dir));
    EXPECT_EQ(r.exit_code, 0u) << r.output;
    const std::string probe = "\"" + utf8(bin_dir() + L"\\standin_probe.dll") + "\"";
    // Comparing the whole list, not searching for a line, also fails the test when the probe
    // reports twice or not at all.
    EXPECT_EQ(lines_with_prefix(r.output, "probe: "),
              (std::vector<std::string>{"probe: index=0 path=" + probe + " result=0"})) << r.output;
    EXPECT_EQ(lines_with_prefix(r.output, "probe_final: "),
              (std::vector<std::string>{"probe_final: index=0 path=" + probe + " result=0"})) << r.output;
    EXPECT_EQ(r.output.find(" FAIL "), std::string::npos) << r.output;
    const std::string n = std::to_string(rows.size());
    // Matched and total must both equal the number of table rows, so a probe that skipped rows is
    // caught even if it found no mismatch.
    EXPECT_EQ(lines_with_prefix(r.output, "probe-check: signatures "),
              (std::vector<std::string>{"probe-check: signatures ok matched=" + n + " total=" + n})) << r.output;
    // Counts ok and FAIL lines together, which shows that each check ran; the search for " FAIL "
    // above judges the results. per_frame_bytes and frame_counter must report twice, the others
    // once.
    for (const char* check : {"descriptor", "frame_counter", "structure_texts", "current_object", "markable_objects",
                              "text_assign", "per_frame_bytes"})
        EXPECT_EQ(lines_with_prefix(r.output, std::string("probe-check: ") + check + " ok").size() +
                      lines_with_prefix(r.output, std::string("probe-check: ") + check + " FAIL").size(),
                  check == std::string("per_frame_bytes") || check == std::string("frame_counter") ? 2u : 1u)
            << check << "\n" << r.output;
}

TEST_P(game_image_test, the_per_frame_function_is_unchanged_after_a_module_unloads) {
    temp_dir dir(L"image");
    // The module takes its name from its file name, so this copy reports itself as fake_a in the
    // unload line expected below.
    ASSERT_TRUE(CopyFileW((bin_dir() + L"\\standin_fake_mod.dll").c_str(), dir.file(L"fake_a.dll").c_str(), FALSE));
    const run_result r = run_probe(windows_path(data_dir), {dir.file(L"fake_a.dll")});
    EXPECT_EQ(r.exit_code, 0u) << r.output;
    const std::vector<std::string> lines = split_lines(r.output);
    // The order matters: probe_final must come after the unload line, or its result would say
    // nothing about the state the module left behind. The probe has index 1 here because fake_a
    // was loaded first.
    EXPECT_TRUE(contains_in_order(lines, {"unload: index=0 name=\"fake_a\" result=ok",
                                          "probe_final: index=1 path=\"" + utf8(bin_dir() + L"\\standin_probe.dll") +
                                              "\" result=0"}))
        << r.output;
}

// The probe itself must notice a game that differs from the tables: with one signature
// byte changed in a copy of the data, it reports that one function.
TEST_P(game_image_test, the_probe_notices_a_signature_that_does_not_match) {
    temp_dir dir(L"data");
    for (const char* name : {"client_mapping.tsv", "server_mapping.tsv", "rva_translation.tsv"}) {
        std::string text = read_text_file(windows_path(data_dir + "/" + name));
        ASSERT_FALSE(text.empty()) << name;
        // Only the table of the build under test is altered; the other files are copied as they
        // are.
        if (name == std::string(GetParam().mapping)) {
            // First data row, last field: the signature; its first token is never a wildcard.
            const auto row = text.find('\n') + 1;
            // Searches backwards from the end of the first data row to its last tab, so the same
            // code serves tables with and without the group column.
            const auto sig = text.find_last_of('\t', text.find('\n', row)) + 1;
            // Swaps the first hex digit for a different one: "48" becomes "F8" and "F3" becomes
            // "03". The row still parses, so the probe meets a mismatch and not a bad table.
            text[sig] = text[sig] == 'F' ? '0' : 'F';
        }
        // Widens the name character by character, which is enough for these plain ASCII names.
        ASSERT_TRUE(write_file(dir.file(std::wstring(name, name + std::char_traits<char>::length(name))), text));
    }
    // The executable is the usual one; only the tables given to the run differ from it.
    const run_result r = run_probe(dir.path());
    const auto checks = lines_with_prefix(r.output, "probe-check: signatures ");
    ASSERT_EQ(checks.size(), 1u) << r.output;
    EXPECT_NE(checks[0].find(" FAIL "), std::string::npos) << checks[0];
    EXPECT_NE(checks[0].find(" first_mismatch="), std::string::npos) << checks[0];
    EXPECT_EQ(lines_with_prefix(r.output, "probe: ").size(), 1u);
    EXPECT_NE(lines_with_prefix(r.output, "probe: ")[0].find(" result=1"), std::string::npos) << r.output;
}

INSTANTIATE_TEST_SUITE_P(builds, game_image_test,
                         ::testing::Values(build_case{L"tidewright64.exe", "client_mapping.tsv", true},
                                           build_case{L"server64.exe", "server_mapping.tsv", false}),
                         [](const auto& info) { return std::string(info.param.with_group ? "client" : "server"); });

// Damages a copy of the client executable and expects the host to stop with exit code 3 and a
// single error line, before any other output.
TEST(game_image, the_host_refuses_a_build_descriptor_of_another_layout) {
    temp_dir dir(L"descriptor");
    std::string image = read_text_file(bin_dir() + L"\\tidewright64.exe");
    ASSERT_FALSE(image.empty());
    const auto magic = image.find("TWSB");
    ASSERT_NE(magic, std::string::npos);
    // A second match would leave it open whether the byte changed below belongs to the descriptor.
    ASSERT_EQ(image.find("TWSB", magic + 1), std::string::npos) << "one descriptor";
    // The version follows the four magic bytes, so magic + 4 is its first byte.
    image[magic + 4] = '\x7F'; // version
    ASSERT_TRUE(write_file(dir.file(L"tidewright64.exe"), image));
    // The patched executable runs from the temporary directory, so the game DLL is put beside it.
    ASSERT_TRUE(CopyFileW((bin_dir() + L"\\tidewright_game.dll").c_str(), dir.file(L"tidewright_game.dll").c_str(),
                          FALSE));
    const run_result r = run_process(dir.file(L"tidewright64.exe"), {L"--run-ms", L"0"});
    EXPECT_TRUE(r.started);
    EXPECT_EQ(r.exit_code, 3u) << r.output;
    EXPECT_EQ(split_lines(r.output), (std::vector<std::string>{"standin: error: build descriptor of another layout"}));
}

} // namespace
