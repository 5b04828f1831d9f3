// Mod modules loaded into this test process, which is not the game: the refusal, the
// any-build opt-out, the start function's failures, the stop, the status and service exports.
#include <gtest/gtest.h>

#include <atomic>
#include <iostream>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "module_test_support.hpp"
#include "runtime/game/file_digest.hpp"
#include "tests/support/reload_cycle.hpp"

namespace {

using namespace module_test;

const std::string any_game_line =
    "loaded WITHOUT the mapping: this game build is not 1.15.27 build 26998475, the mod says TW_MOD_ANY_GAME()";

std::vector<std::string> with_prefix(const std::string& prefix, std::vector<std::string> lines) {
    for (auto& l : lines) l = "[" + prefix + "] " + l;
    return lines;
}

TEST(ModuleInProcess, RefusedOutsideTheGame) {
    const auto folder = use_fresh_temp_folder("refused");
    loaded_module m = load_module(L"test_plain_mod.dll");
    ASSERT_NE(m.handle, nullptr) << GetLastError();
    const mod_status s = wait_for_published_status(m);
    EXPECT_EQ(s.state, 2);
    EXPECT_STREQ(s.message, "not started: the game does not match the mapping");
    EXPECT_EQ(s.sequence, 1u);
    EXPECT_EQ(m.shutdown(), 0);
    EXPECT_EQ(m.shutdown(), 0) << "a second call";
    // The record is not touched by shutdown.
    EXPECT_EQ(read_status(m).sequence, 1u);
    FreeLibrary(m.handle);

    std::string digest, error;
    ASSERT_TRUE(tw::game::sha256_file(own_executable_path(), digest, error)) << error;
    EXPECT_EQ(read_log_lines(folder),
              with_prefix("test_plain_mod",
                          {"NOT STARTED: the game does not match the mapping.",
                           "  File: " + to_utf8(own_executable_path()),
                           "  SHA-256: MISMATCH, Signatures 0/194",
                           "  Reason: SHA-256 does not match the mapping (running binary: " + digest + ")",
                           "unloaded (0 hooks removed)"}));
}

TEST(ModuleInProcess, AnyGameModStartsWithoutTheMapping) {
    const auto folder = use_fresh_temp_folder("any_game");
    loaded_module m = load_module(L"test_any_game_mod.dll");
    ASSERT_NE(m.handle, nullptr);
    EXPECT_STREQ(m.name(), "test_any_game_mod");
    const mod_status s = wait_for_published_status(m);
    EXPECT_EQ(s.state, 0);
    EXPECT_STREQ(s.message, "running without the mapping (TW_MOD_ANY_GAME)");
    EXPECT_EQ(s.sequence, 1u);
    EXPECT_EQ(m.shutdown(), 0);
    FreeLibrary(m.handle);
    EXPECT_EQ(read_log_lines(folder),
              with_prefix("test_any_game_mod",
                          {any_game_line, "any-game mod started", "stop called", "unloaded (0 hooks removed)"}));
}

// This process is no game build of the mapping: an any-build mod gets no address for any of
// its locations, neither while it loads nor once it runs.
TEST(ModuleInProcess, AnyGameModGetsNoGameAddressOnAnotherBuild) {
    const auto folder = use_fresh_temp_folder("early_calls");
    loaded_module m = load_module(L"test_early_calls_mod.dll");
    ASSERT_NE(m.handle, nullptr);
    EXPECT_EQ(wait_for_published_status(m).state, 0);
    EXPECT_EQ(m.shutdown(), 0); // waits for tw_mod_start to end
    FreeLibrary(m.handle);
    const std::string too_early = "the game is not identified yet";
    const auto lines = read_log_lines(folder);
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], "[test_early_calls_mod] logged while the module loads");
    EXPECT_EQ(lines[1], "[test_early_calls_mod] " + any_game_line);
    EXPECT_EQ(lines[2], "[test_early_calls_mod] early: game_address=null function=null hook=2 (" + too_early +
                            ") text=refused (" + too_early + ") mark=refused (" + too_early +
                            ") current_text=null object7=null object8=null tick=0 (" + too_early + ")");
    EXPECT_EQ(lines[3].rfind("[test_early_calls_mod] started: game_address=null function=null hook=2 (invalid target) ", 0),
              0u)
        << lines[3];
    EXPECT_EQ(lines[4], "[test_early_calls_mod] unloaded (0 hooks removed)");
}

TEST(ModuleInProcess, StartThrowingAStandardExceptionIsReportedAndStopStillRuns) {
    const auto folder = use_fresh_temp_folder("throws_std");
    loaded_module m = load_module(L"test_throwing_start_mod.dll");
    ASSERT_NE(m.handle, nullptr);
    mod_status s = wait_for_published_status(m);
    for (int i = 0; i < 2000 && s.sequence < 2; ++i) {
        Sleep(5);
        s = read_status(m);
    }
    const std::string what = "start failed: " + std::string(106, 'w') + " <end>";
    EXPECT_EQ(s.state, 2);
    EXPECT_EQ(s.sequence, 2u);
    EXPECT_EQ(std::string(s.message), ("stopped by an error: " + what).substr(0, 127));
    EXPECT_EQ(std::strlen(s.message), 127u);
    EXPECT_EQ(m.shutdown(), 0);
    FreeLibrary(m.handle);
    EXPECT_EQ(read_log_lines(folder),
              with_prefix("test_throwing_start_mod", {any_game_line, "ERROR in tw_mod_start(): " + what,
                                                      "stop called", "unloaded (0 hooks removed)"}));
}

TEST(ModuleInProcess, StartThrowingAnythingElseIsReported) {
    const auto folder = use_fresh_temp_folder("throws_int");
    loaded_module m = load_module(L"test_throwing_int_mod.dll");
    ASSERT_NE(m.handle, nullptr);
    mod_status s = wait_for_published_status(m);
    for (int i = 0; i < 2000 && s.sequence < 2; ++i) {
        Sleep(5);
        s = read_status(m);
    }
    EXPECT_EQ(s.state, 2);
    EXPECT_STREQ(s.message, "stopped by an unknown error");
    EXPECT_EQ(s.sequence, 2u);
    EXPECT_EQ(m.shutdown(), 0);
    FreeLibrary(m.handle);
    EXPECT_EQ(read_log_lines(folder),
              with_prefix("test_throwing_int_mod", {any_game_line, "ERROR in tw_mod_start(): unknown exception",
                                                    "stop called", "unloaded (0 hooks removed)"}));
}

TEST(ModuleInProcess, LoopOnSleepEndsCleanlyAtShutdown) {
    const auto folder = use_fresh_temp_folder("sleep_loop");
    loaded_module m = load_module(L"test_sleeping_loop_mod.dll");
    ASSERT_NE(m.handle, nullptr);
    EXPECT_EQ(wait_for_published_status(m).state, 0);
    Sleep(100);
    EXPECT_EQ(m.shutdown(), 0);
    FreeLibrary(m.handle);
    const auto lines = read_log_lines(folder);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "[test_sleeping_loop_mod] " + any_game_line);
    EXPECT_EQ(lines[1].rfind("[test_sleeping_loop_mod] loop ended after ", 0), 0u) << lines[1];
    EXPECT_EQ(lines[2], "[test_sleeping_loop_mod] stop called");
    EXPECT_EQ(lines[3], "[test_sleeping_loop_mod] unloaded (0 hooks removed)");
}

TEST(ModuleInProcess, LoopWithoutSleepGetsTheWarningAndResult2) {
    const auto folder = use_fresh_temp_folder("busy_loop");
    loaded_module m = load_module(L"test_busy_loop_mod.dll");
    ASSERT_NE(m.handle, nullptr);
    EXPECT_EQ(wait_for_published_status(m).state, 0);
    const ULONGLONG before = GetTickCount64();
    EXPECT_EQ(m.shutdown(), 2);
    EXPECT_GE(GetTickCount64() - before, 4900u) << "shutdown waits 5 s for the worker";
    // tw_mod_stop ends the loop; give the worker its time to leave the module's code.
    Sleep(200);
    FreeLibrary(m.handle);
    const auto lines = read_log_lines(folder);
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[1],
              "[test_busy_loop_mod] WARNING: tw_mod_start() does not end (5 s) - does the loop check tw::mod::sleep()?");
    EXPECT_EQ(lines[2], "[test_busy_loop_mod] stop called");
    // The loop ends once stop has run; its line and the last line may come in either order.
    EXPECT_TRUE((lines[3] == "[test_busy_loop_mod] busy loop ended" &&
                 lines[4] == "[test_busy_loop_mod] unloaded (0 hooks removed)") ||
                (lines[4] == "[test_busy_loop_mod] busy loop ended" &&
                 lines[3] == "[test_busy_loop_mod] unloaded (0 hooks removed)"))
        << lines[3] << " / " << lines[4];
}

TEST(ModuleInProcess, StopThrowingIsLoggedAndShutdownGoesOn) {
    const auto folder = use_fresh_temp_folder("stop_throws");
    loaded_module m = load_module(L"test_throwing_stop_mod.dll");
    ASSERT_NE(m.handle, nullptr);
    EXPECT_EQ(wait_for_published_status(m).state, 0);
    EXPECT_EQ(m.shutdown(), 0);
    FreeLibrary(m.handle);
    EXPECT_EQ(read_log_lines(folder),
              with_prefix("test_throwing_stop_mod",
                          {any_game_line, "started", "ERROR in tw_mod_stop(): stop failed", "unloaded (0 hooks removed)"}));
}

TEST(ModuleInProcess, StatusReadInATightLoopWhileTheWorkerVerifies) {
    use_fresh_temp_folder("status_race");
    loaded_module m = load_module(L"test_plain_mod.dll");
    ASSERT_NE(m.handle, nullptr);
    // From the first instant on, a reader sees either nothing published or the refusal.
    std::atomic<int> wrong{0}, published{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t)
        readers.emplace_back([&] {
            for (int i = 0; i < 3000 || published == 0; ++i) {
                mod_status s{};
                if (m.status(&s, sizeof s) != 1) ++wrong;
                const bool before = s.state == -1 && s.sequence == 0 && s.message[0] == '\0';
                const bool after = s.state == 2 && s.sequence == 1 &&
                                   std::strcmp(s.message, "not started: the game does not match the mapping") == 0;
                if (after) ++published;
                if (!before && !after) ++wrong;
                if (i > 2000000) break;
            }
        });
    for (auto& t : readers) t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_GT(published.load(), 0);
    EXPECT_EQ(m.shutdown(), 0);
    FreeLibrary(m.handle);
}

TEST(ModuleInProcess, ServiceLookupsFollowTheRegistrationRules) {
    const auto folder = use_fresh_temp_folder("services");
    loaded_module m = load_module(L"test_service_mod.dll");
    ASSERT_NE(m.handle, nullptr);
    EXPECT_EQ(wait_for_published_status(m).state, 0);
    using address_fn = void* (*)(int);
    auto address = reinterpret_cast<address_fn>(GetProcAddress(m.handle, "service_mod_address"));
    ASSERT_NE(address, nullptr);
    // tw_mod_start registers; wait for its line.
    for (int i = 0; i < 400; ++i) {
        const auto lines = read_log_lines(folder);
        if (!lines.empty() && lines.back() == "[test_service_mod] services registered") break;
        Sleep(5);
    }
    std::uint32_t version = 99;
    EXPECT_EQ(m.service(nullptr, 0, &version), nullptr);
    EXPECT_EQ(m.service("unknown", 0, &version), nullptr);
    EXPECT_EQ(version, 99u);
    EXPECT_EQ(m.service("x", 0, &version), address(1));
    EXPECT_EQ(version, 1u);
    EXPECT_EQ(m.service("x", 2, &version), address(2));
    EXPECT_EQ(version, 5u);
    EXPECT_EQ(m.service("x", 6, &version), nullptr);
    EXPECT_EQ(m.service("x", 5, nullptr), address(2));
    EXPECT_EQ(m.shutdown(), 0);
    EXPECT_EQ(m.service("x", 0, &version), nullptr) << "empty after shutdown";
    FreeLibrary(m.handle);
    EXPECT_EQ(read_log_lines(folder),
              with_prefix("test_service_mod",
                          {any_game_line, "refused: this service is already registered with this version",
                           "refused: service name must have 1 to 47 characters", "services registered",
                           "unloaded (0 hooks removed)"}));
}

TEST(ModuleInProcess, ThreadNotificationsChangeNothing) {
    // Thread calls reach the entry point (the platform refuses DisableThreadLibraryCalls for a
    // DLL with a TLS directory, which the MinGW run-time gives every DLL); module_entry only
    // gives back the ending thread's thread-local storage (no second worker, no status
    // update, no line).
    const auto folder = use_fresh_temp_folder("thread_calls");
    loaded_module m = load_module(L"test_plain_mod.dll");
    ASSERT_NE(m.handle, nullptr);
    using count_fn = long (*)();
    auto notifications = reinterpret_cast<count_fn>(GetProcAddress(m.handle, "test_mod_thread_notifications"));
    ASSERT_NE(notifications, nullptr);
    const mod_status before = wait_for_published_status(m);
    Sleep(100);
    const auto lines_before = read_log_lines(folder);
    const long calls_before = notifications();
    for (int i = 0; i < 4; ++i) std::thread([] {}).join();
    Sleep(100);
    const mod_status after = read_status(m);
    const long calls = notifications() - calls_before;
    EXPECT_EQ(after.sequence, before.sequence);
    EXPECT_EQ(after.state, before.state);
    EXPECT_EQ(read_log_lines(folder), lines_before);
    EXPECT_EQ(m.shutdown(), 0);
    FreeLibrary(m.handle);
    std::cout << "thread calls that reached the entry point: " << calls << "\n";
}

TEST(ModuleInProcess, LinesThatCannotBeBuiltAreLeftOutAndNothingEscapes) {
    // From the moment tw_mod_start throws, every allocation inside the module fails: the
    // worker's error line and all of the shutdown's lines cannot be built. The status still
    // tells the launcher what happened, and the shutdown still runs to its end and returns.
    const auto folder = use_fresh_temp_folder("out_of_memory");
    loaded_module m = load_module(L"test_out_of_memory_mod.dll");
    ASSERT_NE(m.handle, nullptr);
    auto refuse = reinterpret_cast<void (*)(int)>(GetProcAddress(m.handle, "out_of_memory_mod_refuse"));
    ASSERT_NE(refuse, nullptr);
    mod_status s = wait_for_published_status(m);
    for (int i = 0; i < 2000 && s.sequence < 2; ++i) {
        Sleep(5);
        s = read_status(m);
    }
    EXPECT_EQ(s.state, 2);
    EXPECT_STREQ(s.message, "stopped by an error: start failed");
    EXPECT_EQ(s.sequence, 2u);
    // Allocations are still refused: tw_mod_stop throws, and no line can be built.
    EXPECT_EQ(m.shutdown(), 0);
    refuse(0);
    EXPECT_EQ(m.shutdown(), 0) << "the sequence ran once, to its end";
    FreeLibrary(m.handle);
    EXPECT_EQ(read_log_lines(folder), with_prefix("test_out_of_memory_mod", {any_game_line}));
}

TEST(ModuleInProcess, EntryPointWithoutANameKeepsTheDefaultName) {
    const auto folder = use_fresh_temp_folder("null_name");
    loaded_module m = load_module(L"test_null_name_mod.dll");
    ASSERT_NE(m.handle, nullptr);
    const mod_status s = wait_for_published_status(m);
    EXPECT_EQ(s.state, 0);
    EXPECT_STREQ(s.message, "running without the mapping (TW_MOD_ANY_GAME)");
    EXPECT_EQ(m.shutdown(), 0);
    FreeLibrary(m.handle);
    EXPECT_EQ(read_log_lines(folder),
              with_prefix("mod", {any_game_line, "null-name mod started", "unloaded (0 hooks removed)"}));
}

TEST(ModuleInProcess, ShutdownBeforeTheWorkerSetThePrefix) {
    // Shutdown right after the load: the worker may still be verifying; whatever it logs, the
    // sequence ends with the last line, and a later unload does nothing more.
    const auto folder = use_fresh_temp_folder("early_shutdown");
    loaded_module m = load_module(L"test_plain_mod.dll");
    ASSERT_NE(m.handle, nullptr);
    EXPECT_EQ(m.shutdown(), 0);
    FreeLibrary(m.handle);
    const auto lines = read_log_lines(folder);
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.back() == "unloaded (0 hooks removed)" ||
                lines.back() == "[test_plain_mod] unloaded (0 hooks removed)")
        << lines.back();
}

TEST(ModuleInProcess, StaticsAndThreadLocalsOnForeignThreadsLeaveNothingBehind) {
    // Function-local statics and thread_local variables of a module, used from threads it did
    // not start (this test's, as game threads would): one initialisation however many threads
    // race for it, a new try after an initialiser threw, a copy per thread. This thread outlives every load: over the loads the process
    // keeps no handle for it.
    use_fresh_temp_folder("thread_state");
    constexpr int measured_loads = 6;
    std::size_t handles_before = 0;
    for (int load = 0; load <= measured_loads; ++load) {
        SCOPED_TRACE("load " + std::to_string(load));
        if (load == 1) handles_before = reload_test::open_handles().size(); // after the warm-up
        loaded_module m = load_module(L"test_thread_state_mod.dll");
        ASSERT_NE(m.handle, nullptr);
        wait_for_published_status(m);
        using int_fn = int (*)();
        auto call = [&](const char* name) {
            auto f = reinterpret_cast<int_fn>(reinterpret_cast<void*>(GetProcAddress(m.handle, name)));
            return f == nullptr ? -100 : f();
        };

        std::atomic<bool> go{false};
        std::vector<int> seen(8, 0);
        std::vector<std::thread> racers;
        for (std::size_t i = 0; i < seen.size(); ++i)
            racers.emplace_back([&, i] {
                while (!go) std::this_thread::yield();
                seen[i] = call("thread_state_slow_static");
            });
        go = true;
        for (auto& t : racers) t.join();
        EXPECT_EQ(seen, std::vector<int>(8, 4711));
        EXPECT_EQ(call("thread_state_slow_inits"), 1);

        EXPECT_EQ(call("thread_state_throwing_static"), -1);
        EXPECT_EQ(call("thread_state_throwing_static"), 42);
        EXPECT_EQ(call("thread_state_throwing_static"), 42);
        EXPECT_EQ(call("thread_state_throwing_attempts"), 2);

        EXPECT_EQ(call("thread_state_bump"), 6);
        EXPECT_EQ(call("thread_state_bump"), 7);
        int first = 0, second = 0;
        std::thread([&] {
            first = call("thread_state_bump");
            second = call("thread_state_bump");
        }).join();
        EXPECT_EQ(first, 6);
        EXPECT_EQ(second, 7);
        EXPECT_EQ(call("thread_state_bump"), 8) << "this thread's copy";

        EXPECT_EQ(m.shutdown(), 0);
        FreeLibrary(m.handle);
    }
    const std::size_t handles_after = reload_test::open_handles().size();
    // Each load used to keep four: this thread's record in the threads library and the lock of
    // its keys. A stray handle of Wine may come and go meanwhile.
    EXPECT_LE(handles_after, handles_before + 2) << "before " << handles_before << ", after " << handles_after;
}

TEST(ModuleInProcess, ThreadLocalsWorkWithTheProcessOutOfTlsSlots) {
    // Every TLS slot of the process is taken after the load, before the module's first
    // thread_local use: its thread_local variables still give each thread its own copy (the
    // module's list finds them instead). (Under Wine a MinGW DLL does not load at all once
    // the slots are gone.)
    use_fresh_temp_folder("tls_slots");
    loaded_module m = load_module(L"test_thread_state_mod.dll");
    ASSERT_NE(m.handle, nullptr);
    wait_for_published_status(m);
    struct taken_slots {
        std::vector<DWORD> slots;
        ~taken_slots() {
            for (DWORD s : slots) TlsFree(s);
        }
    } taken;
    for (DWORD s = TlsAlloc(); s != TLS_OUT_OF_INDEXES && taken.slots.size() < 100000; s = TlsAlloc())
        taken.slots.push_back(s);
    EXPECT_EQ(TlsAlloc(), TLS_OUT_OF_INDEXES);

    using int_fn = int (*)();
    const auto bump = reinterpret_cast<int_fn>(reinterpret_cast<void*>(GetProcAddress(m.handle, "thread_state_bump")));
    ASSERT_NE(bump, nullptr);
    EXPECT_EQ(bump(), 6);
    EXPECT_EQ(bump(), 7);
    // A thread of the platform's own (no threads-library thread: that library needs a slot).
    // Static: a thread that outlives a failed wait still finds it.
    struct thread_results {
        int_fn bump;
        int first = 0, second = 0;
    };
    static thread_results other;
    other = {bump};
    const HANDLE thread = CreateThread(
        nullptr, 0,
        [](void* p) -> DWORD {
            auto* r = static_cast<thread_results*>(p);
            r->first = r->bump();
            r->second = r->bump();
            return 0;
        },
        &other, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(WaitForSingleObject(thread, 30000), WAIT_OBJECT_0);
    CloseHandle(thread);
    EXPECT_EQ(other.first, 6);
    EXPECT_EQ(other.second, 7);
    EXPECT_EQ(bump(), 8) << "this thread's copy";
    EXPECT_EQ(m.shutdown(), 0);
    FreeLibrary(m.handle);
}

} // namespace
