// Mod modules with code hooks in the stand-in game: the shutdown's callback check, and an
// unload without shutdown, which still restores the game's code.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "module_test_support.hpp"

namespace {

using namespace module_test;

const std::string loaded = "loaded (game at 0x140000000, mapping 1.15.27 build 26998475)";

std::wstring data_folder() {
    const char* source = std::getenv("TW_SOURCE_DIR");
    // Falls back to the current directory when TW_SOURCE_DIR is not set; wide, because it goes to
    // SetEnvironmentVariableW.
    return std::filesystem::path(source != nullptr ? source : ".").append("data").wstring();
}

class ModuleHooks : public ::testing::TestWithParam<const wchar_t*> {};

// The mod's tw_mod_stop returns once a game thread has entered the callback's 3 s sleep, so the
// shutdown's check meets a callback that is still running.
TEST_P(ModuleHooks, CallbackOutlastingTheWaitGivesResult3AndTheModuleStaysLoaded) {
    const std::wstring game = GetParam();
    const auto folder = fresh_folder("slow_callback_" + to_utf8(game));
    const auto run = run_in_folder(game + L" --ready-ms 60000 --run-ms 500 test_slow_callback_mod.dll", folder);
    ASSERT_TRUE(run.started);
    EXPECT_EQ(lines_starting(run.output, "shutdown: "),
              std::vector<std::string>{"shutdown: index=0 name=\"test_slow_callback_mod\" result=3"})
        << run.output;
    // The sleeping thread still has to return through the module's code, so unmapping the module
    // now would crash the game.
    EXPECT_EQ(lines_starting(run.output, "unload: "),
              std::vector<std::string>{"unload: index=0 name=\"test_slow_callback_mod\" result=kept reason=unsafe"});
    // The space after "hooked: 0" comes from the mod's format "%d %s", which leaves it there when
    // no reason follows. The last line counts the hook as removed although the module stays
    // loaded.
    EXPECT_EQ(read_log_lines(folder),
              (std::vector<std::string>{"[test_slow_callback_mod] " + loaded, "[test_slow_callback_mod] hooked: 0 ",
                                        "[test_slow_callback_mod] WARNING: a callback is still running - unloading would be unsafe.",
                                        "[test_slow_callback_mod] unloaded (1 hooks removed)"}));
}

// The start function loops until tw_mod_stop sets its flag, so the shutdown first waits its full 5
// s and only then stops the mod, which arms the slow callback. A start that does not end would
// alone give result 2; the running callback makes it 3.
TEST_P(ModuleHooks, StartNotEndingAndACallbackStillRunningGiveResult3) {
    const std::wstring game = GetParam();
    const auto folder = fresh_folder("busy_slow_callback_" + to_utf8(game));
    const auto run = run_in_folder(game + L" --ready-ms 60000 --run-ms 500 test_busy_slow_callback_mod.dll", folder);
    ASSERT_TRUE(run.started);
    EXPECT_EQ(lines_starting(run.output, "shutdown: "),
              std::vector<std::string>{"shutdown: index=0 name=\"test_busy_slow_callback_mod\" result=3"})
        << run.output;
    EXPECT_EQ(lines_starting(run.output, "unload: "),
              std::vector<std::string>{"unload: index=0 name=\"test_busy_slow_callback_mod\" result=kept reason=unsafe"});
    const std::string p = "[test_busy_slow_callback_mod] ";
    // The order of the two warnings follows the shutdown's steps: the wait for tw_mod_start comes
    // before the check for running callbacks.
    EXPECT_EQ(read_log_lines(folder),
              (std::vector<std::string>{p + loaded, p + "hooked: 0 ",
                                        p + "WARNING: tw_mod_start() does not end (5 s) - does the loop check tw::mod::sleep()?",
                                        p + "WARNING: a callback is still running - unloading would be unsafe.",
                                        p + "unloaded (1 hooks removed)"}));
}

TEST_P(ModuleHooks, ShutdownRemovesTheHookAndTheGameCodeIsAsInTheFile) {
    const std::wstring game = GetParam();
    const auto folder = fresh_folder("frame_hook_" + to_utf8(game));
    // Set before the run, because a child process takes its copy of the environment when it is
    // created.
    SetEnvironmentVariableW(L"TW_STANDIN_DATA", data_folder().c_str());
    // The order on the command line gives the index in the output: the mod is 0 and the probe is
    // 1, which the expected lines below rely on.
    const auto run = run_in_folder(game + L" --ready-ms 60000 --run-ms 300 test_frame_hook_mod.dll standin_probe.dll", folder);
    ASSERT_TRUE(run.started);
    EXPECT_EQ(lines_starting(run.output, "shutdown: "),
              std::vector<std::string>{"shutdown: index=0 name=\"test_frame_hook_mod\" result=0"})
        << run.output;
    EXPECT_EQ(lines_starting(run.output, "probe_final: "),
              std::vector<std::string>{"probe_final: index=1 path=\"standin_probe.dll\" result=0"})
        << run.output;
    // "frames counted: yes" shows that the hook really fired; without it, unchanged game code
    // could also mean that the hook never took effect.
    EXPECT_EQ(read_log_lines(folder),
              (std::vector<std::string>{"[test_frame_hook_mod] " + loaded, "[test_frame_hook_mod] hooked: 0 ",
                                        "[test_frame_hook_mod] frames counted: yes",
                                        "[test_frame_hook_mod] unloaded (1 hooks removed)"}));
}

TEST_P(ModuleHooks, UnloadWithoutShutdownStillRemovesTheHook) {
    const std::wstring game = GetParam();
    const auto folder = fresh_folder("no_shutdown_" + to_utf8(game));
    SetEnvironmentVariableW(L"TW_STANDIN_DATA", data_folder().c_str());
    // The launcher lets the game run a second after the unload: the module goes once its
    // release watch has seen the unload (it looks every 25 ms) and has shut the mod down.
    const auto run = run_in_folder(
        game + L" --ready-ms 60000 --run-ms 300 --after-ms 1000 --no-shutdown test_frame_hook_mod.dll standin_probe.dll",
        folder);
    ASSERT_TRUE(run.started);
    // --no-shutdown makes the launcher pass over twmod_shutdown, so whatever cleans up after the
    // mod must come from the module itself.
    EXPECT_EQ(lines_starting(run.output, "shutdown: "),
              std::vector<std::string>{"shutdown: index=0 name=\"test_frame_hook_mod\" skipped"})
        << run.output;
    EXPECT_EQ(lines_starting(run.output, "unload: "),
              std::vector<std::string>{"unload: index=0 name=\"test_frame_hook_mod\" result=ok"});
    // The game thread kept running through the unload, and the code is the file's again.
    EXPECT_EQ(lines_starting(run.output, "probe_final: "),
              std::vector<std::string>{"probe_final: index=1 path=\"standin_probe.dll\" result=0"})
        << run.output;
    const auto after = lines_starting(run.output, "after_unload: ");
    // Exactly one line must be there before after[0] is read; an assertion that only records the
    // failure would go on to index an empty vector.
    ASSERT_EQ(after.size(), 1u) << run.output;
    // The spaces on both sides make this match the whole field, not a longer value that merely
    // begins with "same".
    EXPECT_NE(after[0].find(" code=same "), std::string::npos) << after[0];
    // The whole shutdown ran, on the module's own thread: the mod was stopped as well.
    EXPECT_EQ(read_log_lines(folder),
              (std::vector<std::string>{"[test_frame_hook_mod] " + loaded, "[test_frame_hook_mod] hooked: 0 ",
                                        "[test_frame_hook_mod] unloaded without twmod_shutdown: stopping the mod",
                                        "[test_frame_hook_mod] frames counted: yes",
                                        "[test_frame_hook_mod] unloaded (1 hooks removed)"}));
}

// Every test above runs once per executable, and the executable's name also goes into the folder
// name, so the two runs do not share a log.
INSTANTIATE_TEST_SUITE_P(ClientAndServer, ModuleHooks, ::testing::Values(L"tidewright64.exe", L"server64.exe"));

} // namespace
