// A mod asks for hooks where none may go: data in the game's .data (its frame counter), the
// heap, the stack, a global of its own module, and a function with a branch into its first
// bytes (winpthreads' pthread_spin_lock as linked into the mod). Each is refused with its
// text and nothing is written there; the mod's hook on the per-frame function works as usual;
// the game runs on after the module is gone, with its own code, texts and marks, and exits 0.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <tuple>
#include <vector>

#include "tests/lifecycle/module_test_support.hpp"

namespace {

using namespace module_test;

struct placement_case {
    const char* name;
    const char* target;     // TW_TEST_HOOK_TARGET for the mod
    const char* answer;     // "<result> <text>"
    const char* kept_line;  // the mod's check that the bytes are as they were
};

const placement_case cases[] = {
    {"GameData", "game_counter", "4 the target is not code", "game_counter value: counting"},
    {"Heap", "heap", "4 the target is not code", "heap bytes: kept"},
    {"Stack", "stack", "4 the target is not code", "stack bytes: kept"},
    {"ModuleGlobal", "module_global", "4 the target is not code", "module_global bytes: kept"},
    {"BranchIntoTheFirstBytes", "spin_lock", "3 a branch in the function leads into the patched bytes",
     "spin_lock bytes: kept"},
    // Inside mov rbp,rsp; inside sub rsp,0x20; inside lock inc qword [counter] (its opcode, its
    // displacement).
    {"InsideMov", "per_frame+0x2", "2 the target is not the start of an instruction", "per_frame+0x2 bytes: kept"},
    {"InsideSub", "per_frame+0x5", "2 the target is not the start of an instruction", "per_frame+0x5 bytes: kept"},
    {"InsideLockIncOpcode", "per_frame+0x11", "2 the target is not the start of an instruction",
     "per_frame+0x11 bytes: kept"},
    {"InsideLockIncDisplacement", "per_frame+0x13", "2 the target is not the start of an instruction",
     "per_frame+0x13 bytes: kept"},
    // The arithmetic function is neither mapped nor named: only the game's unwind table says
    // where it starts (push rbp; mov rbp,rsp; mov rax,rcx; imul rax,rdx; ...). Inside mov
    // rbp,rsp; inside imul.
    {"InsideUnwindTableFunctionMov", "arithmetic+0x2", "2 the target is not the start of an instruction",
     "arithmetic+0x2 bytes: kept"},
    {"InsideUnwindTableFunctionImul", "arithmetic+0x8", "2 the target is not the start of an instruction",
     "arithmetic+0x8 bytes: kept"},
};

const std::string loaded = "loaded (game at 0x140000000, mapping 1.15.27 build 26998475)";

class HookPlacement : public ::testing::TestWithParam<std::tuple<placement_case, const wchar_t*>> {};

TEST_P(HookPlacement, RefusedTheGameRunsOnAndEndsCleanly) {
    const auto& [c, game] = GetParam();
    const auto folder = fresh_folder(std::string("hook_placement_") + c.name + "_" + to_utf8(game));
    SetEnvironmentVariableA("TW_TEST_HOOK_TARGET", c.target);
    const auto run = run_in_folder(std::wstring(game) +
                                       L" --ready-ms 60000 --run-ms 1000 --unload-always --after-ms 1000 test_hook_placement_mod.dll",
                                   folder);
    SetEnvironmentVariableA("TW_TEST_HOOK_TARGET", nullptr);
    ASSERT_TRUE(run.started) << run.output;
    EXPECT_EQ(run.exit_code, 0u) << run.output;
    const std::string name = "name=\"test_hook_placement_mod\"";
    EXPECT_EQ(lines_starting(run.output, "shutdown: "), std::vector<std::string>{"shutdown: index=0 " + name + " result=0"})
        << run.output;
    EXPECT_EQ(lines_starting(run.output, "unload: "), std::vector<std::string>{"unload: index=0 " + name + " result=ok"});

    // The game kept running its frames for a second after the module was gone, with its own
    // per-frame bytes, texts and marks.
    const auto after = lines_starting(run.output, "after_unload: ");
    ASSERT_EQ(after.size(), 1u) << run.output;
    std::smatch fields;
    ASSERT_TRUE(std::regex_match(after[0], fields, std::regex(R"(after_unload: frames=(\d+) (.*))"))) << after[0];
    EXPECT_GT(std::stoull(fields[1].str()), 0u) << after[0];
    EXPECT_EQ(fields[2].str(), "code=same texts=own marks=none");

    // The refusal with its text, the bytes as they were, the other hook working, no callback
    // of the refused hook ever, and only the per-frame hook to remove.
    const std::string p = "[test_hook_placement_mod] ";
    std::vector<std::string> expected = {p + loaded, p + c.target + ": " + c.answer, p + c.kept_line};
    if (std::string(c.target) == "spin_lock") expected.push_back(p + "spin_lock works: yes");
    for (const char* line : {"per-frame hook: 0 ", "frames counted: yes", "refused hook callbacks: 0",
                             "unloaded (1 hooks removed)"})
        expected.push_back(p + line);
    EXPECT_EQ(read_log_lines(folder), expected) << run.output;
}

std::string case_name(const ::testing::TestParamInfo<HookPlacement::ParamType>& info) {
    return std::string(std::get<0>(info.param).name) +
           (std::wstring(std::get<1>(info.param)) == L"server64.exe" ? "Server" : "Client");
}

INSTANTIATE_TEST_SUITE_P(Targets, HookPlacement,
                         ::testing::Combine(::testing::ValuesIn(cases),
                                            ::testing::Values(L"tidewright64.exe", L"server64.exe")),
                         case_name);

} // namespace
