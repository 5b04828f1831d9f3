// Several mod modules, each with its own copy of the log runtime, in one host process, and
// two such processes at once: one rotation per process, whole lines, none lost.
#include "tests/log/support/child_process.hpp"
#include "tests/log/support/test_folder.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <set>

namespace {

using namespace tw::log_test;

constexpr char previous_run[] = "12:00:00 [old_mod] previous run\n";

// The module host and both module DLLs, copied into <folder>\bin with the host as <name>.
std::wstring install_host(const temp_folder& folder, const std::wstring& name) {
    const std::wstring bin = folder.subfolder(L"bin");
    const std::wstring from = executable_folder();
    EXPECT_TRUE(CopyFileW((from + L"log_module_host.exe").c_str(), (bin + name).c_str(), FALSE));
    for (const wchar_t* dll : {L"log_module_a.dll", L"log_module_b.dll"})
        EXPECT_TRUE(CopyFileW((from + dll).c_str(), (bin + dll).c_str(), FALSE));
    return bin + name;
}

TEST(Modules, TwoModulesOneRotationLinesInterleaved) {
    temp_folder folder;
    const std::wstring tmp = folder.subfolder(L"tmp");
    ASSERT_TRUE(write_file(tmp + L"tidewright_mods.log", previous_run));
    const std::wstring host = install_host(folder, L"tidewright64.exe");

    constexpr int lines = 50;
    ASSERT_EQ(run_child(host, L"interleave " + std::to_wstring(lines), {{L"TMP", tmp}, {L"TEMP", tmp}}),
              std::optional<DWORD>(0));

    // One rotation, by the first module's first line: the previous run is intact under the
    // old name, and no line of this run went there.
    EXPECT_EQ(read_file(tmp + L"tidewright_mods.old.log"), std::optional<std::string>(previous_run));

    std::vector<std::string> expected;
    for (int i = 0; i < lines; ++i) {
        expected.push_back("[mod_a] line " + std::to_string(i));
        expected.push_back("[mod_b] line " + std::to_string(i));
    }
    // Loaded after both others were unloaded: it finds the session and does not rotate.
    expected.push_back("[mod_late] late line");

    const auto current = read_file(tmp + L"tidewright_mods.log");
    ASSERT_TRUE(current.has_value());
    std::vector<std::string> bodies;
    for (const auto& line : split_lines(*current)) {
        EXPECT_TRUE(starts_with_time_part(line)) << line;
        bodies.push_back(line.substr(9));
    }
    EXPECT_EQ(bodies, expected);
}

// Checks every line of a stress run and counts them per process, module and thread.
void expect_stress_lines(const std::string& text, const std::set<DWORD>& pids, int threads, int lines) {
    const std::string tail = std::string(40, 'x') + " end";
    std::set<std::tuple<DWORD, char, int, int>> seen;
    std::size_t torn = 0, duplicates = 0;
    for (const auto& line : split_lines(text)) {
        unsigned long pid = 0;
        char module = 0;
        int t = -1, i = -1;
        char rest[128] = {};
        const bool parsed = starts_with_time_part(line) &&
                            std::sscanf(line.c_str() + 9, "[mod_%c_%lu] t%d n%d %127s", &module, &pid, &t, &i, rest) == 5;
        const std::string rebuilt = parsed ? line.substr(0, 9) + "[mod_" + module + "_" + std::to_string(pid) +
                                                 "] t" + std::to_string(t) + " n" + std::to_string(i) + " " + tail
                                           : std::string();
        if (!parsed || rebuilt != line || !pids.count(pid)) {
            if (torn++ < 5) ADD_FAILURE() << "torn or foreign line: " << line;
            continue;
        }
        if (!seen.emplace(pid, module, t, i).second) ++duplicates;
    }
    EXPECT_EQ(torn, 0u);
    EXPECT_EQ(duplicates, 0u);
    const std::size_t expected = pids.size() * 2u * static_cast<std::size_t>(threads * lines);
    EXPECT_EQ(seen.size(), expected) << "lost " << expected - seen.size() << " lines";
}

TEST(Modules, ManyThreadsTwoModulesTwoProcessesEveryLineWhole) {
    temp_folder folder;
    const std::wstring tmp = folder.subfolder(L"tmp");
    const std::wstring host = install_host(folder, L"log_module_host.exe");
    constexpr int threads = 4, lines = 1000;
    const std::wstring args = L"stress " + std::to_wstring(threads) + L" " + std::to_wstring(lines);
    const env_overrides env = {{L"TMP", tmp}, {L"TEMP", tmp}};

    child_process first(host, args, env);
    child_process second(host, args, env);
    ASSERT_TRUE(first.started() && second.started());
    const DWORD first_pid = first.process_id(), second_pid = second.process_id();
    EXPECT_EQ(first.wait(240000), std::optional<DWORD>(0));
    EXPECT_EQ(second.wait(240000), std::optional<DWORD>(0));

    const auto text = read_file(tmp + L"tidewright_mods.log");
    ASSERT_TRUE(text.has_value());
    expect_stress_lines(*text, {first_pid, second_pid}, threads, lines);
}

} // namespace
