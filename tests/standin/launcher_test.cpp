// The in-process launcher of the stand-in game, run as a real process under Wine with fake
// mod modules that record what the launcher does to them.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "tests/standin/standin_process.hpp"

namespace {

using namespace tw::standin_test;

std::string system_text(DWORD code) {
    wchar_t* buffer = nullptr;
    // With ALLOCATE_BUFFER the function allocates the text itself and stores its address through
    // the buffer argument, hence the cast of a pointer to a pointer. IGNORE_INSERTS leaves
    // placeholders such as %1 alone, since no arguments are passed for them.
    FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                   nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    // On failure buffer stays null and the text is empty; otherwise it is copied before LocalFree
    // releases the system's memory.
    std::string text = buffer != nullptr ? utf8(buffer) : std::string();
    if (buffer != nullptr) LocalFree(buffer);
    // System messages usually end in a line break. Turning breaks into spaces and trimming the end
    // gives the one-line form that the launcher's load lines are compared with.
    for (char& c : text)
        if (c == '\r' || c == '\n') c = ' ';
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

// "shutdown fake_a after_ms=12 status_calls=3" -> "shutdown fake_a"
std::string event_of(const std::string& record) {
    // Each search runs only if the one before it found a space, so npos carries through and substr
    // then keeps the whole record. "attach fake_a" has one space, so second is npos and nothing is
    // cut.
    const auto first = record.find(' ');
    const auto second = first == std::string::npos ? first : record.find(' ', first + 1);
    const auto third = second == std::string::npos ? second : record.find(' ', second + 1);
    // "detach <name> unload|exit" keeps its reason; others drop their figures.
    if (record.rfind("detach ", 0) == 0) return record.substr(0, third);
    return record.substr(0, second);
}

// The number after "key=" in line, or -1.
long long figure(const std::string& line, const std::string& key) {
    // The leading space stops a key from matching the tail of a longer one: "ms" is not found in "
    // after_ms=12". The 2 added below skips that space and the equals sign. A key at the very
    // start of the line is not found.
    const auto at = line.find(" " + key + "=");
    if (at == std::string::npos) return -1;
    return std::atoll(line.c_str() + at + key.size() + 2);
}

// The fakes are copies of one DLL under different file names; each name then identifies its module
// in the output and in the record. Copies are needed because the loader would treat a second load
// of the same path as the same module.
class launcher_test : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir_.path().empty());
        ASSERT_TRUE(CreateDirectoryW(dir_.file(L"dir with space").c_str(), nullptr));
        for (const wchar_t* name : {L"fake_a", L"fake_b", L"fake_c"})
            ASSERT_TRUE(CopyFileW((bin_dir() + L"\\standin_fake_mod.dll").c_str(), dll(name).c_str(), FALSE));
        // A path with spaces shows that an argument reaches the launcher as one word and that the
        // module loads from there.
        ASSERT_TRUE(CopyFileW((bin_dir() + L"\\standin_fake_mod.dll").c_str(), spaced_dll().c_str(), FALSE));
        ASSERT_TRUE(CopyFileW((bin_dir() + L"\\standin_plain.dll").c_str(), dll(L"plain_p").c_str(), FALSE));
        // This file exists but is no PE image, so loading it must fail for another reason than a
        // missing file.
        ASSERT_TRUE(write_file(dll(L"bad"), "this is not a library\n"));
    }

    std::wstring dll(const std::wstring& name) const { return dir_.file(name + L".dll"); }
    std::wstring spaced_dll() const { return dir_.file(L"dir with space\\fake_d.dll"); }
    std::string path_of(const std::wstring& name) const { return utf8(dll(name)); }

    // env is taken by value so that the record variable can be added without changing the caller's
    // list. Start and timeout are checked here for each caller, with EXPECT because an ASSERT
    // cannot leave a function that returns a value.
    run_result launch(const std::vector<std::wstring>& args, environment env = {},
                      const wchar_t* exe = L"tidewright64.exe") {
        // The modules of a run share this one record file, which is what lets a test check the
        // order of events across modules.
        env.emplace_back(L"TW_FAKE_MOD_RECORD", dir_.file(L"record.txt"));
        run_result r = run_process(bin_dir() + L"\\" + exe, args, env);
        EXPECT_TRUE(r.started);
        EXPECT_FALSE(r.timed_out) << r.output;
        return r;
    }

    std::vector<std::string> records() const { return split_lines(read_text_file(dir_.file(L"record.txt"))); }
    std::vector<std::string> events() const {
        std::vector<std::string> out;
        for (const std::string& r : records()) out.push_back(event_of(r));
        return out;
    }

    temp_dir dir_{L"launcher"};
};

TEST_F(launcher_test, loads_in_command_line_order_and_stops_mods_in_reverse) {
    // The plain DLL sits between the mods on purpose: an index counts each DLL on the command
    // line, not just the mods, so fake_b is index 2.
    const run_result r = launch({L"--run-ms", L"300", dll(L"fake_a"), dll(L"plain_p"), dll(L"fake_b"), dll(L"fake_c")});
    EXPECT_EQ(r.exit_code, 0u) << r.output;
    const std::vector<std::string> expected_loads = {
        "load: index=0 result=ok kind=mod name=\"fake_a\" path=\"" + path_of(L"fake_a") + "\"",
        "load: index=1 result=ok kind=plain path=\"" + path_of(L"plain_p") + "\"",
        "load: index=2 result=ok kind=mod name=\"fake_b\" path=\"" + path_of(L"fake_b") + "\"",
        "load: index=3 result=ok kind=mod name=\"fake_c\" path=\"" + path_of(L"fake_c") + "\"",
    };
    EXPECT_EQ(lines_with_prefix(r.output, "load: "), expected_loads) << r.output;
    // The exact list also proves the gap: the indices run 3, 2, 0 because the plain DLL at 1 gets
    // no unload line.
    EXPECT_EQ(lines_with_prefix(r.output, "unload: "),
              (std::vector<std::string>{"unload: index=3 name=\"fake_c\" result=ok",
                                        "unload: index=2 name=\"fake_b\" result=ok",
                                        "unload: index=0 name=\"fake_a\" result=ok"}));
    // The DLL without twmod_ exports is neither asked for a status nor stopped nor unloaded.
    for (const char* tag : {"status: index=1", "final: index=1", "shutdown: index=1", "unload: index=1"})
        EXPECT_TRUE(lines_with_prefix(r.output, tag).empty()) << tag << "\n" << r.output;
    // Each mod is shut down and detached before the next one is shut down, rather than all
    // shutdowns first and all unloads after. The plain DLL stays loaded until the process exits.
    EXPECT_EQ(events(), (std::vector<std::string>{"attach fake_a", "attach plain_p", "attach fake_b", "attach fake_c",
                                                  "shutdown fake_c", "detach fake_c unload", "shutdown fake_b",
                                                  "detach fake_b unload", "shutdown fake_a", "detach fake_a unload",
                                                  "detach plain_p exit"}));
}

// --reload-on-change while a build writes the DLL: once the first module runs, a "build"
// thread writes the file as given, at the launcher's next look it is changed and quiet.
class reload_test : public launcher_test {
protected:
    // Runs fake_a with --reload-on-change for run_ms; after its first attach, writes bytes
    // over its DLL.
    run_result run_rewriting(const std::string& bytes, const wchar_t* run_ms) {
        // A plain bool is enough: the thread writes it, and this function reads it only after
        // join, which orders the two accesses.
        bool written = false;
        // The thread must start before launch, because launch returns only when the child process
        // has ended. It polls the record until the first attach appears, so the rewrite hits a
        // running module and not the initial load.
        std::thread build([&] {
            // The limit of 30 seconds keeps join from waiting forever when no module ever
            // attaches.
            const ULONGLONG deadline = GetTickCount64() + 30000;
            while (GetTickCount64() < deadline && events().empty()) Sleep(20);
            written = write_file(dll(L"fake_a"), bytes);
        });
        const run_result r = launch({L"--run-ms", run_ms, L"--reload-on-change", dll(L"fake_a")});
        build.join();
        EXPECT_TRUE(written) << "the DLL was not rewritten during the run";
        return r;
    }
    // Keeps whole events whose text starts with kind. Callers pass the trailing space, as in
    // "attach ", so that just that word matches.
    std::vector<std::string> events_named(const char* kind) const {
        std::vector<std::string> out;
        for (const std::string& e : events())
            if (e.rfind(kind, 0) == 0) out.push_back(e);
        return out;
    }
};

TEST_F(reload_test, a_changed_whole_dll_replaces_the_running_module) {
    // The argument is read before the run starts, and the same bytes are written back. A rewritten
    // file therefore has to count as changed even when its content is identical.
    const run_result r = run_rewriting(read_text_file(dll(L"fake_a")), L"8000");
    EXPECT_EQ(r.exit_code, 0u) << r.output;
    EXPECT_EQ(lines_with_prefix(r.output, "reload: ").size(), 1u) << r.output;
    // The replacement keeps index 0, so both loads match this prefix. Two attaches and two
    // shutdowns mean that the old module was stopped for the replacement and the new one at the
    // end of the run.
    EXPECT_EQ(lines_with_prefix(r.output, "load: index=0 result=ok kind=mod").size(), 2u) << r.output;
    EXPECT_EQ(events_named("attach ").size(), 2u);
    EXPECT_EQ(events_named("shutdown ").size(), 2u);
}

// A linker writes the headers last; on a busy machine it can pause longer than the quiet time.
TEST_F(reload_test, a_file_still_being_written_leaves_the_running_module_alone) {
    // Zeroing the first 0x400 (1024) bytes wipes the start of the PE headers but keeps the file's
    // length, so the size alone cannot show that the file is unfinished.
    std::string unfinished = read_text_file(dll(L"fake_a"));
    ASSERT_GT(unfinished.size(), 0x400u);
    std::fill(unfinished.begin(), unfinished.begin() + 0x400, '\0');
    const run_result r = run_rewriting(unfinished, L"8000");
    EXPECT_EQ(r.exit_code, 0u) << r.output;
    // The file stays unfinished for the rest of the run, yet the wait is reported once and not at
    // each look. The checks below also require that no load of it was attempted and failed.
    EXPECT_EQ(lines_with_prefix(r.output, "reload_wait: index=0 ").size(), 1u) << r.output;
    EXPECT_TRUE(lines_with_prefix(r.output, "reload: ").empty()) << r.output;
    EXPECT_EQ(r.output.find("result=error"), std::string::npos) << r.output;
    // The one module ran on until the end.
    EXPECT_EQ(events_named("attach ").size(), 1u);
    EXPECT_EQ(events_named("shutdown ").size(), 1u);
}

TEST_F(launcher_test, reports_dlls_that_cannot_be_loaded_with_the_system_error_and_runs_the_others) {
    const std::wstring missing = dir_.file(L"missing.dll");
    // Two of the four DLLs fail, one missing and one not a library. The exit code becomes 1, but
    // the other two must still run and be stopped normally.
    const run_result r = launch({L"--run-ms", L"200", dll(L"fake_a"), missing, dll(L"bad"), spaced_dll()});
    EXPECT_EQ(r.exit_code, 1u) << r.output;
    const std::vector<std::string> loads = lines_with_prefix(r.output, "load: ");
    ASSERT_EQ(loads.size(), 4u) << r.output;
    // Code 126 is the Windows error for a module that was not found. The expected text is fetched
    // from the system at run time, so the test does not depend on its wording or language.
    EXPECT_EQ(loads[1], "load: index=1 result=error code=126 path=\"" + utf8(missing) + "\" text=" + system_text(126));
    // The exact code for a malformed file is left open. It is read from the line and put into the
    // expected line, so everything except the number is still compared exactly.
    const long long bad_code = figure(loads[2], "code");
    EXPECT_GT(bad_code, 0) << loads[2];
    EXPECT_NE(bad_code, 126) << "a file that exists is not 'not found'";
    EXPECT_EQ(loads[2], "load: index=2 result=error code=" + std::to_string(bad_code) + " path=\"" + path_of(L"bad") +
                            "\" text=" + system_text(static_cast<DWORD>(bad_code)));
    EXPECT_FALSE(system_text(static_cast<DWORD>(bad_code)).empty());
    // An index is the position on the command line, so the two failures before this DLL do not
    // shift it to 1.
    EXPECT_EQ(loads[3], "load: index=3 result=ok kind=mod name=\"fake_d\" path=\"" + utf8(spaced_dll()) + "\"");
    EXPECT_EQ(lines_with_prefix(r.output, "shutdown: "),
              (std::vector<std::string>{"shutdown: index=3 name=\"fake_d\" result=0",
                                        "shutdown: index=0 name=\"fake_a\" result=0"}));
    // The DLLs that failed to load leave no event of their own and do not disturb the reverse stop
    // order of the others.
    EXPECT_EQ(events(), (std::vector<std::string>{"attach fake_a", "attach fake_d", "shutdown fake_d",
                                                  "detach fake_d unload", "shutdown fake_a", "detach fake_a unload"}));
}

TEST_F(launcher_test, prints_status_changes_final_status_and_each_shutdown_result) {
    // The variable sets what each fake returns from its shutdown, which gives one run with the
    // results 0, 2 and 3. None of them makes the run fail.
    const run_result r = launch({L"--run-ms", L"800", dll(L"fake_a"), dll(L"fake_b"), dll(L"fake_c")},
                                {{L"TW_FAKE_MOD_SHUTDOWN", L"fake_a=0;fake_b=2;fake_c=3"}});
    EXPECT_EQ(r.exit_code, 0u) << r.output;
    const std::vector<std::string> lines = split_lines(r.output);
    struct expectation {
        int index;
        const char* name;
        int result;
    };
    for (const expectation& e : {expectation{0, "fake_a", 0}, {1, "fake_b", 2}, {2, "fake_c", 3}}) {
        const std::string who = "index=" + std::to_string(e.index) + " name=\"" + e.name + "\"";
        // The lines of the three modules are mixed in the output, so each module's own sequence is
        // checked with other lines allowed between. The final line repeats the last status, state
        // 0 with sequence 2, before the shutdown. Results 0 and 2 lead to an unload; 3 does not.
        EXPECT_TRUE(contains_in_order(lines, {"status: " + who + " state=-1 sequence=1 message=checking",
                                              "status: " + who + " state=0 sequence=2 message=fake running",
                                              "final: " + who + " state=0 sequence=2 message=fake running",
                                              "shutdown: " + who + " result=" + std::to_string(e.result),
                                              // After result 3 a callback may still run: kept loaded.
                                              "unload: " + who + (e.result == 3 ? " result=kept reason=unsafe"
                                                                                : " result=ok")}))
            << e.name << "\n" << r.output;
        // Only changes are printed: one line per state, although the status is read every 50 ms.
        EXPECT_EQ(lines_with_prefix(r.output, "status: " + who).size(), 2u) << r.output;
    }
    for (const std::string& record : records()) {
        if (record.rfind("shutdown ", 0) == 0) {
            // At one read every 50 ms, 800 ms allow about 16 status calls. Asking for 4 leaves
            // room for a slow machine and still shows more reads than the two status lines
            // printed.
            EXPECT_GE(figure(record, "status_calls"), 4) << record;
        }
    }
}

// The fake mods publish state 0 only 300 ms after their load: a run of 0 ms stops them while
// they are still checking unless the launcher first waits for their status.
TEST_F(launcher_test, ready_ms_waits_for_every_first_status_before_the_run_time_counts) {
    struct row {
        const wchar_t* ready_ms;
        const char* ready_line;
        const char* final_state;
    };
    // With a run time of 0 the final state depends on the wait alone. A limit of 20000 ms outlasts
    // the 300 ms the fakes need, so both end in state 0; 50 ms runs out first, so both are still
    // at -1. A timeout is reported but does not fail the run. The plain DLL has no status and must
    // not hold up the wait.
    for (const row& c : {row{L"20000", "ready: result=all", "state=0"}, row{L"50", "ready: result=timeout", "state=-1"}}) {
        const run_result r = launch({L"--ready-ms", c.ready_ms, L"--run-ms", L"0", dll(L"fake_a"), dll(L"plain_p"), dll(L"fake_b")});
        EXPECT_EQ(r.exit_code, 0u) << r.output;
        const auto ready = lines_with_prefix(r.output, "ready: ");
        ASSERT_EQ(ready.size(), 1u) << r.output;
        // rfind with position 0 tests for a prefix; the rest of the ready line is left unchecked.
        EXPECT_EQ(ready[0].rfind(c.ready_line, 0), 0u) << r.output;
        for (const char* who : {"index=0 name=\"fake_a\"", "index=2 name=\"fake_b\""}) {
            const auto final = lines_with_prefix(r.output, std::string("final: ") + who + " " + c.final_state + " ");
            EXPECT_EQ(final.size(), 1u) << who << "\n" << r.output;
        }
    }
}

class launcher_run_time_test : public launcher_test, public ::testing::WithParamInterface<int> {};

TEST_P(launcher_run_time_test, stops_the_modules_after_the_run_time) {
    const int run_ms = GetParam();
    const run_result r = launch({L"--run-ms", std::to_wstring(run_ms), dll(L"fake_a")});
    EXPECT_EQ(r.exit_code, 0u) << r.output;
    EXPECT_EQ(lines_with_prefix(r.output, "standin: start ").size(), 1u);
    // The spaces on both sides make the number match whole, so 400 cannot be found inside 4000.
    EXPECT_NE(r.output.find(" run_ms=" + std::to_string(run_ms) + " "), std::string::npos) << r.output;
    const std::vector<std::string> shutdowns = [&] {
        std::vector<std::string> out;
        for (const std::string& rec : records())
            if (rec.rfind("shutdown fake_a", 0) == 0) out.push_back(rec);
        return out;
    }();
    ASSERT_EQ(shutdowns.size(), 1u);
    // The time is taken from the module's own record, not from the launcher's output, so it shows
    // when the shutdown call really arrived.
    const long long after = figure(shutdowns[0], "after_ms");
    // The lower bound is strict and the upper one leaves five seconds for a busy machine: for 400,
    // values from 400 up to 5399 pass. A missing figure gives -1 and fails even when the run time
    // is 0.
    EXPECT_GE(after, run_ms) << shutdowns[0];
    EXPECT_LT(after, run_ms + 5000) << shutdowns[0];
}

// The 1500 row catches a launcher that waits for its default of 1000 ms whatever it is told: 1000
// lies within the bounds for 0 and 400, but below 1500.
INSTANTIATE_TEST_SUITE_P(run_times, launcher_run_time_test, ::testing::Values(0, 400, 1500));

TEST_F(launcher_test, no_shutdown_unloads_without_calling_twmod_shutdown) {
    const run_result r = launch({L"--no-shutdown", L"--run-ms", L"200", dll(L"fake_a"), dll(L"fake_b")});
    EXPECT_EQ(r.exit_code, 0u) << r.output;
    // The launcher still prints a line for each skipped shutdown, in the usual reverse order. The
    // record below must hold no shutdown event, while both modules are still unloaded.
    EXPECT_EQ(lines_with_prefix(r.output, "shutdown: "),
              (std::vector<std::string>{"shutdown: index=1 name=\"fake_b\" skipped",
                                        "shutdown: index=0 name=\"fake_a\" skipped"}));
    EXPECT_EQ(events(), (std::vector<std::string>{"attach fake_a", "attach fake_b", "detach fake_b unload",
                                                  "detach fake_a unload"}));
}

TEST_F(launcher_test, no_unload_keeps_the_modules_until_the_process_ends) {
    const run_result r = launch({L"--run-ms", L"200", L"--no-unload", dll(L"fake_a"), dll(L"fake_b")});
    EXPECT_EQ(r.exit_code, 0u) << r.output;
    // Here "kept" has no reason attached, unlike the "kept reason=unsafe" that a shutdown result
    // of 3 produces.
    EXPECT_EQ(lines_with_prefix(r.output, "unload: "),
              (std::vector<std::string>{"unload: index=1 name=\"fake_b\" result=kept",
                                        "unload: index=0 name=\"fake_a\" result=kept"}));
    const std::vector<std::string> e = events();
    EXPECT_TRUE(contains_in_order(e, {"attach fake_a", "attach fake_b", "shutdown fake_b", "shutdown fake_a"})) << r.output;
    // The order in which the system detaches modules at process exit is not what this test pins,
    // so each event is searched for separately. The reason kept by event_of tells an exit from an
    // unload.
    EXPECT_NE(std::find(e.begin(), e.end(), "detach fake_a exit"), e.end());
    EXPECT_NE(std::find(e.begin(), e.end(), "detach fake_b exit"), e.end());
    EXPECT_EQ(std::find(e.begin(), e.end(), "detach fake_a unload"), e.end());
}

TEST_F(launcher_test, no_shutdown_and_no_unload_leave_the_modules_alone) {
    const run_result r = launch({L"--no-shutdown", L"--no-unload", L"--run-ms", L"100", dll(L"fake_a")});
    EXPECT_EQ(r.exit_code, 0u) << r.output;
    EXPECT_EQ(events(), (std::vector<std::string>{"attach fake_a", "detach fake_a exit"}));
}

TEST_F(launcher_test, the_server_executable_runs_the_same_launcher) {
    const run_result r = launch({L"--run-ms", L"200", dll(L"fake_a")}, {}, L"server64.exe");
    EXPECT_EQ(r.exit_code, 0u) << r.output;
    EXPECT_EQ(lines_with_prefix(r.output, "standin: start build=server ").size(), 1u) << r.output;
    EXPECT_EQ(lines_with_prefix(r.output, "shutdown: "),
              (std::vector<std::string>{"shutdown: index=0 name=\"fake_a\" result=0"}));
    EXPECT_EQ(events(), (std::vector<std::string>{"attach fake_a", "shutdown fake_a", "detach fake_a unload"}));
}

TEST_F(launcher_test, without_dlls_the_game_runs_and_ends) {
    const run_result r = launch({L"--run-ms", L"100"});
    EXPECT_EQ(r.exit_code, 0u) << r.output;
    const std::vector<std::string> lines = split_lines(r.output);
    // Exactly a start and an end line: without DLLs nothing may be printed about modules, and an
    // empty list is no error.
    ASSERT_EQ(lines.size(), 2u) << r.output;
    // The base address is part of the expectation, so the executable must be loaded at this fixed
    // address and not be relocated. The two yes values are the defaults for shutdown and unload.
    EXPECT_EQ(lines[0], "standin: start build=client base=0x0000000140000000 run_ms=100 shutdown=yes unload=yes");
    EXPECT_EQ(lines[1].rfind("standin: end exit=0 frames=", 0), 0u) << lines[1];
    EXPECT_GT(figure(lines[1], "frames"), 0);
}

class launcher_command_line_test : public launcher_test,
                                   public ::testing::WithParamInterface<std::vector<std::wstring>> {};

TEST_P(launcher_command_line_test, refuses_a_bad_command_line_before_loading_anything) {
    std::vector<std::wstring> args = GetParam();
    // A loadable DLL follows each bad line, so an attach would show up if loading came before the
    // check. For a bare --run-ms this path becomes the value and is refused as no number. For
    // --stop-order 1 it is the only DLL, which leaves 0 as the only valid index.
    args.push_back(dll(L"fake_a"));
    const run_result r = launch(args);
    EXPECT_EQ(r.exit_code, 2u) << r.output;
    EXPECT_EQ(lines_with_prefix(r.output, "standin: error: ").size(), 1u) << r.output;
    EXPECT_EQ(lines_with_prefix(r.output, "standin: usage: ").size(), 1u) << r.output;
    EXPECT_TRUE(lines_with_prefix(r.output, "load: ").empty()) << r.output;
    // The missing load line shows only that nothing was reported; the empty record shows that the
    // DLL was never attached.
    EXPECT_TRUE(records().empty());
}

INSTANTIATE_TEST_SUITE_P(bad_lines, launcher_command_line_test,
                         ::testing::Values(std::vector<std::wstring>{L"--run-ms"},
                                           std::vector<std::wstring>{L"--run-ms", L"abc"},
                                           std::vector<std::wstring>{L"--run-ms=-5"},
                                           std::vector<std::wstring>{L"--run-ms", L"99999999999"},
                                           std::vector<std::wstring>{L"--bogus"},
                                           std::vector<std::wstring>{L"--stop-order", L"1"},
                                           std::vector<std::wstring>{L"--stop-order", L"0,0"},
                                           std::vector<std::wstring>{L"--after-ms", L"soon"},
                                           std::vector<std::wstring>{L"--unload-always", L"--no-unload"}));

TEST_F(launcher_test, unload_always_unloads_also_after_result_3) {
    // Result 3 would normally keep fake_a loaded, so its "ok" is what proves the option. fake_b
    // returns 2 and would be unloaded either way.
    const run_result r = launch({L"--unload-always", L"--run-ms", L"200", dll(L"fake_a"), dll(L"fake_b")},
                                {{L"TW_FAKE_MOD_SHUTDOWN", L"fake_a=3;fake_b=2"}});
    EXPECT_EQ(r.exit_code, 0u) << r.output;
    EXPECT_EQ(lines_with_prefix(r.output, "unload: "),
              (std::vector<std::string>{"unload: index=1 name=\"fake_b\" result=ok",
                                        "unload: index=0 name=\"fake_a\" result=ok"}));
    EXPECT_EQ(events(), (std::vector<std::string>{"attach fake_a", "attach fake_b", "shutdown fake_b",
                                                  "detach fake_b unload", "shutdown fake_a", "detach fake_a unload"}));
}

TEST_F(launcher_test, stop_order_stops_the_named_modules_first_then_the_rest_in_reverse) {
    // Index 1 is a plain DLL: named or not, it is never stopped.
    const run_result r = launch({L"--stop-order", L"0,1,3", L"--run-ms", L"200", dll(L"fake_a"), dll(L"plain_p"),
                                 dll(L"fake_b"), dll(L"fake_c"), spaced_dll()});
    EXPECT_EQ(r.exit_code, 0u) << r.output;
    // Five DLLs have the indices 0 to 4. The order 0,1,3 stops 0, passes over the plain DLL at 1
    // and stops 3; the unnamed 2 and 4 then follow in reverse as 4, 2.
    EXPECT_EQ(lines_with_prefix(r.output, "unload: "),
              (std::vector<std::string>{"unload: index=0 name=\"fake_a\" result=ok",
                                        "unload: index=3 name=\"fake_c\" result=ok",
                                        "unload: index=4 name=\"fake_d\" result=ok",
                                        "unload: index=2 name=\"fake_b\" result=ok"}));
    EXPECT_TRUE(contains_in_order(events(), {"shutdown fake_a", "detach fake_a unload", "shutdown fake_c",
                                             "detach fake_c unload", "shutdown fake_d", "detach fake_d unload",
                                             "shutdown fake_b", "detach fake_b unload"}))
        << r.output;
    EXPECT_TRUE(lines_with_prefix(r.output, "shutdown: index=1").empty()) << r.output;
}

// What a module leaves behind, and the after_unload report that shows it.
struct after_unload_case {
    const wchar_t* exe;
    const wchar_t* leave;  // TW_FAKE_MOD_LEAVE for fake_b, "" for nothing
    const char* expected;  // the report without its frame count
};

class launcher_after_unload_test : public launcher_test, public ::testing::WithParamInterface<after_unload_case> {};

TEST_P(launcher_after_unload_test, reports_frames_and_whether_code_texts_and_marks_are_the_games_own) {
    const after_unload_case& c = GetParam();
    environment env;
    // The setting names fake_b, so just one of the two mods leaves a trace. For an empty value the
    // variable is not set at all.
    if (*c.leave != L'\0') env.emplace_back(L"TW_FAKE_MOD_LEAVE", std::wstring(L"fake_b=") + c.leave);
    // The extra second after the last unload gives the game time to run the frames that the report
    // counts.
    const run_result r = launch({L"--run-ms", L"200", L"--after-ms", L"1000", dll(L"fake_a"), dll(L"fake_b")}, env, c.exe);
    EXPECT_EQ(r.exit_code, 0u) << r.output;
    const std::vector<std::string> lines = lines_with_prefix(r.output, "after_unload: ");
    ASSERT_EQ(lines.size(), 1u) << r.output;
    EXPECT_GT(figure(lines[0], "frames"), 0) << lines[0];
    // The frame count differs from run to run, so the line is cut at " code=" and the remainder
    // compared exactly. Adding 1 drops the space, so the text starts with "code=".
    const auto code = lines[0].find(" code=");
    ASSERT_NE(code, std::string::npos) << lines[0];
    EXPECT_EQ(lines[0].substr(code + 1), c.expected);
    // The report comes after the last unload.
    EXPECT_TRUE(contains_in_order(split_lines(r.output), {"unload: index=0 name=\"fake_a\" result=ok", lines[0]}))
        << r.output;
}

// Each kind of trace is left alone once, to show that it changes its own field and not the other
// two; the last row leaves all three together. The rva differs between the client and server
// executables, so the expected value belongs to the row's exe.
INSTANTIATE_TEST_SUITE_P(
    traces, launcher_after_unload_test,
    ::testing::Values(after_unload_case{L"tidewright64.exe", L"", "code=same texts=own marks=none"},
                      after_unload_case{L"server64.exe", L"", "code=same texts=own marks=none"},
                      after_unload_case{L"tidewright64.exe", L"text", "code=same texts=changed marks=none"},
                      after_unload_case{L"tidewright64.exe", L"mark", "code=same texts=own marks=present"},
                      after_unload_case{L"tidewright64.exe", L"code", "code=differs rva=0x8dc764 texts=own marks=none"},
                      after_unload_case{L"server64.exe", L"code+text+mark",
                                        "code=differs rva=0x6f4584 texts=changed marks=present"}));

// A game thread that died (or stopped for good) at an unload fails the run, with or without
// the after_unload report.
struct stopped_game_case {
    const char* name;
    const wchar_t* exe;
    const wchar_t* what;       // TW_GAME_THREAD for the stopper probe
    bool after_report;         // --after-ms given
    const char* error;         // the stand-in's error line
};

// GoogleTest finds this overload through the argument's type and uses it to print a parameter.
// Without it the struct would be shown as raw bytes.
void PrintTo(const stopped_game_case& c, std::ostream* os) { *os << c.name; }

class launcher_stopped_game_test : public launcher_test, public ::testing::WithParamInterface<stopped_game_case> {};

TEST_P(launcher_stopped_game_test, fails_the_run) {
    const stopped_game_case& c = GetParam();
    std::vector<std::wstring> args = {L"--run-ms", L"200"};
    // The report is optional in this table because the launcher must notice a stopped game thread
    // in both situations, though with different error lines.
    if (c.after_report) args.insert(args.end(), {L"--after-ms", L"500"});
    // The stopper comes after fake_a and so gets index 1. It is reported by a probe line.
    args.insert(args.end(), {dll(L"fake_a"), bin_dir() + L"\\standin_game_stopper.dll"});
    const run_result r = launch(args, {{L"TW_GAME_THREAD", c.what}}, c.exe);
    EXPECT_EQ(r.exit_code, 4u) << r.output;
    EXPECT_EQ(lines_with_prefix(r.output, "probe: index=1 ").size(), 1u) << r.output;
    // The probe's own result must be 0, so the exit code 4 comes from the stopped game thread and
    // not from a probe that failed.
    EXPECT_NE(r.output.find("probe: index=1 path=\"" + utf8(bin_dir()) + "\\standin_game_stopper.dll\" result=0"),
              std::string::npos)
        << r.output;
    EXPECT_EQ(lines_with_prefix(r.output, c.error).size(), 1u) << r.output;
    EXPECT_EQ(lines_with_prefix(r.output, "standin: end exit=4 ").size(), 1u) << r.output;
    if (c.after_report) {
        const std::vector<std::string> after = lines_with_prefix(r.output, "after_unload: ");
        ASSERT_EQ(after.size(), 1u) << r.output;
        // Zero is a real count here: figure would return -1 if the field were missing from the
        // report.
        EXPECT_EQ(figure(after[0], "frames"), 0) << after[0];
    }
}

// With --after-ms the error speaks of no frame after the unload; without it, of a game thread not
// running at the end. "hold" expects the same error as "end", so a thread that still exists but no
// longer runs frames fails the run as well. The row names become test names, so they must be
// unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    rows, launcher_stopped_game_test,
    ::testing::Values(
        stopped_game_case{"ended_after_unload_client", L"tidewright64.exe", L"end", true,
                          "standin: error: the game ran no frame after the unload"},
        stopped_game_case{"ended_after_unload_server", L"server64.exe", L"end", true,
                          "standin: error: the game ran no frame after the unload"},
        stopped_game_case{"ended_at_the_end", L"tidewright64.exe", L"end", false,
                          "standin: error: the game thread is not running frames at the end"},
        stopped_game_case{"held_at_the_end", L"tidewright64.exe", L"hold", false,
                          "standin: error: the game thread is not running frames at the end"}),
    [](const ::testing::TestParamInfo<stopped_game_case>& info) { return std::string(info.param.name); });

// The counterpart of launcher_after_unload_test: an ordinary run that unloads a module must not
// print the report unless it was asked for.
TEST_F(launcher_test, without_after_ms_there_is_no_after_unload_report) {
    const run_result r = launch({L"--run-ms", L"100", dll(L"fake_a")});
    EXPECT_EQ(r.exit_code, 0u) << r.output;
    EXPECT_TRUE(lines_with_prefix(r.output, "after_unload: ").empty()) << r.output;
}

} // namespace
