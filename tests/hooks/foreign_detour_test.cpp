// Another hooking library's detours (tests/hooks/foreign_detour.hpp: a 5-byte jmp rel32 and a
// 14-byte absolute jump, with trampolines as such libraries build them) on top of and
// underneath a hook of a module with its own copy of the runtime, removed in both orders, the
// module's hook by remove_hook or by the module's shutdown and unload, while a thread keeps
// calling the function. Afterwards the module (or a new load of it) places and removes hooks
// on another function, so that a stub block the library's trampoline still jumps into would
// be handed out again or its region released and taken anew. Every call must give the sum,
// and a stub the library's code may still reach must stay for good.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/hooks/code_page.hpp"
#include "tests/hooks/crash_fails_test.hpp"
#include "tests/hooks/foreign_detour.hpp"
#include "tests/hooks/test_threads.hpp"

namespace {

using sum_fn = std::uint64_t (*)(std::uint64_t, std::uint64_t);

// mov [rsp+8],rbx; lea rax,[rcx+rdx]; add rax,0; nop; ret: instruction ends at 5, 9, 13, 14,
// so both kinds of foreign patch end on one, above the runtime's 5-byte jump too.
const std::vector<std::uint8_t> sum_code{0x48, 0x89, 0x5C, 0x24, 0x08, 0x48, 0x8D, 0x04,
                                         0x11, 0x48, 0x83, 0xC0, 0x00, 0x90, 0xC3};
const std::vector<std::size_t> sum_lengths{5, 4, 4, 1, 1};
// The other function: the same first instruction, then the sum plus 1000, so that a call of f
// that ends up in a stub built for it gives a wrong result.
const std::vector<std::uint8_t> other_code{0x48, 0x89, 0x5C, 0x24, 0x08, 0x48, 0x8D, 0x04,
                                           0x11, 0x48, 0x05, 0xE8, 0x03, 0x00, 0x00, 0xC3};

std::atomic<long> foreign_runs{0};
std::atomic<sum_fn> foreign_next{nullptr};

std::uint64_t foreign_detour_function(std::uint64_t a, std::uint64_t b) {
    foreign_runs.fetch_add(1);
    return foreign_next.load()(a, b);
}

// Calls f(i, 3) without pause; between calls it stops when asked, so that the foreign
// library's writes never meet it inside the bytes they change.
class pausable_caller {
public:
    explicit pausable_caller(const void* code) : function_(reinterpret_cast<sum_fn>(const_cast<void*>(code))) {
        thread_ = std::thread([this] { run(); });
    }
    ~pausable_caller() { stop(); }
    pausable_caller(const pausable_caller&) = delete;
    pausable_caller& operator=(const pausable_caller&) = delete;

    template <class Write>
    bool paused_for(Write write) {
        pause_.store(true);
        const bool paused = hooks_test::wait_until([&] { return paused_.load(); });
        if (paused) write();
        pause_.store(false);
        return paused;
    }
    void stop() {
        stop_.store(true);
        pause_.store(false);
        if (thread_.joinable()) thread_.join();
    }
    long calls() const { return calls_.load(); }
    long wrong() const { return wrong_.load(); }
    bool moves_on() const {
        const long seen = calls();
        return hooks_test::wait_until([&] { return calls() > seen + 200; });
    }

private:
    void run() {
        for (std::uint64_t i = 0; !stop_.load(); ++i) {
            if (pause_.load()) {
                paused_.store(true);
                while (pause_.load() && !stop_.load()) std::this_thread::yield();
                paused_.store(false);
            }
            if (function_(i, 3) != i + 3) wrong_.fetch_add(1);
            calls_.fetch_add(1);
        }
    }

    sum_fn volatile function_;
    std::atomic<bool> stop_{false}, pause_{false}, paused_{false};
    std::atomic<long> calls_{0}, wrong_{0};
    std::thread thread_;
};

struct probe_module {
    HMODULE module = nullptr;
    int (*hook)(void*, std::atomic<std::uint64_t>*) = nullptr;
    int (*unhook)(void*) = nullptr;
    int (*function_hook)(void*) = nullptr;
    int (*function_unhook)(void*) = nullptr;
    long (*runs)() = nullptr;
    std::uint64_t (*stop)() = nullptr;
    std::uint64_t (*kept_for_good)() = nullptr;
};

template <class T>
void take(HMODULE module, const char* name, T& out) {
    out = reinterpret_cast<T>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

bool load(probe_module& probe) {
    probe = {};
    probe.module = LoadLibraryW(L"hooks_detach_probe.dll");
    if (probe.module == nullptr) return false;
    take(probe.module, "detach_probe_hook", probe.hook);
    take(probe.module, "detach_probe_unhook", probe.unhook);
    take(probe.module, "detach_probe_function_hook", probe.function_hook);
    take(probe.module, "detach_probe_function_unhook", probe.function_unhook);
    take(probe.module, "detach_probe_runs", probe.runs);
    take(probe.module, "detach_probe_shut_down", probe.stop);
    take(probe.module, "detach_probe_kept_for_good", probe.kept_for_good);
    return probe.hook && probe.unhook && probe.function_hook && probe.function_unhook && probe.runs && probe.stop &&
           probe.kept_for_good;
}

struct foreign_case {
    std::string name;
    hooks_test::foreign_patch patch;
    bool foreign_on_top;     // placed after the module's hook, else before it
    bool module_goes_first;  // the module's hook is removed first, else the foreign one
    bool function_hook;      // the module's hook is a function hook, else a callback
    bool by_unload;          // the module's hook goes with its shutdown and unload
};

class ForeignDetour : public ::testing::TestWithParam<foreign_case> {};

TEST_P(ForeignDetour, EveryCallGivesTheSumAndWhatTheLibraryMayReachStays) {
    const foreign_case& c = GetParam();
    const hooks_test::crash_fails_test crash_fails; // a thread that crashes fails the row
    static hooks_test::code_page page;
    std::uint8_t* f = page.put(0x100, sum_code);
    std::uint8_t* g = page.put(0x300, other_code);
    // The library reads the bytes it displaces when it places its detour.
    std::optional<hooks_test::foreign_detour> foreign;
    const auto place_foreign = [&] {
        foreign.emplace(f, c.patch, sum_lengths, reinterpret_cast<void*>(&foreign_detour_function), page, 0x1000);
        foreign_next.store(reinterpret_cast<sum_fn>(foreign->trampoline()));
        foreign->place();
    };

    probe_module probe;
    ASSERT_TRUE(load(probe));
    pausable_caller game(f);
    const auto place_module = [&] { return c.function_hook ? probe.function_hook(f) : probe.hook(f, nullptr); };
    const auto remove_module = [&] {
        if (c.by_unload) {
            probe.stop();
            return FreeLibrary(probe.module) != FALSE;
        }
        return (c.function_hook ? probe.function_unhook(f) : probe.unhook(f)) == 0;
    };

    if (!c.foreign_on_top) {
        ASSERT_TRUE(game.paused_for(place_foreign));
    }
    ASSERT_EQ(place_module(), 0);
    std::int32_t rel = 0;
    std::memcpy(&rel, f + 1, 4);
    const std::uintptr_t module_stub = reinterpret_cast<std::uintptr_t>(f + 5) + rel; // f holds its jump now
    if (c.foreign_on_top) {
        ASSERT_TRUE(game.paused_for(place_foreign));
    }
    EXPECT_TRUE(hooks_test::wait_until([&] { return probe.runs() > 20 && foreign_runs.load() > 20; }))
        << "module runs " << probe.runs() << ", foreign runs " << foreign_runs.load();

    bool module_loaded = true;
    if (c.module_goes_first) {
        EXPECT_TRUE(remove_module());
        module_loaded = !c.by_unload;
        EXPECT_TRUE(game.moves_on());
        const long seen = foreign_runs.load();
        EXPECT_TRUE(hooks_test::wait_until([&] { return foreign_runs.load() > seen + 20; }))
            << "the foreign detour stopped running";
        EXPECT_TRUE(game.paused_for([&] { foreign->remove(); }));
    } else {
        EXPECT_TRUE(game.paused_for([&] { foreign->remove(); }));
        EXPECT_TRUE(game.moves_on());
        EXPECT_TRUE(remove_module());
        module_loaded = !c.by_unload;
    }
    EXPECT_TRUE(game.moves_on());
    const long foreign_settled = foreign_runs.load();

    // A stub the library's trampoline may still jump into stays for good; no other does.
    const bool reached_from_foreign_code = c.foreign_on_top == c.module_goes_first;
    if (module_loaded) EXPECT_EQ(probe.kept_for_good(), reached_from_foreign_code ? 1u : 0u);
    MEMORY_BASIC_INFORMATION info{};
    const bool stub_mapped = VirtualQuery(reinterpret_cast<void*>(module_stub), &info, sizeof info) == sizeof info &&
                             info.State == MEM_COMMIT;
    if (reached_from_foreign_code) EXPECT_TRUE(stub_mapped) << "the stub's region was released";

    // Blocks handed out again, regions released and reserved anew: by the same copy, or by a
    // new load of the module after the unload.
    if (!module_loaded) {
        ASSERT_TRUE(load(probe));
    }
    for (int cycle = 0; cycle < 40; ++cycle) {
        const bool as_function_hook = cycle % 2 == 0;
        ASSERT_EQ(as_function_hook ? probe.function_hook(g) : probe.hook(g, nullptr), 0) << "cycle " << cycle;
        EXPECT_EQ(reinterpret_cast<sum_fn>(g)(cycle, 3), static_cast<std::uint64_t>(cycle + 1003));
        EXPECT_TRUE(game.moves_on());
        ASSERT_EQ(as_function_hook ? probe.function_unhook(g) : probe.unhook(g), 0) << "cycle " << cycle;
    }
    EXPECT_TRUE(game.moves_on()) << "the calling thread stopped";
    EXPECT_EQ(probe.stop(), 0u);
    EXPECT_TRUE(FreeLibrary(probe.module));
    EXPECT_TRUE(game.moves_on()) << "the calling thread stopped after the last unload";
    game.stop();
    EXPECT_EQ(game.wrong(), 0);
    EXPECT_EQ(foreign_runs.load(), foreign_settled) << "the removed foreign detour ran again";
    EXPECT_EQ(reinterpret_cast<sum_fn>(f)(40, 2), 42u);
    EXPECT_EQ(reinterpret_cast<sum_fn>(g)(40, 2), 1042u);
    EXPECT_EQ(std::memcmp(g, other_code.data(), other_code.size()), 0);
}

std::vector<foreign_case> cases() {
    std::vector<foreign_case> all;
    // A 14-byte patch on top of a 5-byte one would overwrite the bytes the lower hook's stub
    // returns to (the function's instructions after its first 5 bytes): no hook underneath
    // survives that, so the absolute detour goes only underneath.
    const std::pair<hooks_test::foreign_patch, bool> placements[] = {{hooks_test::foreign_patch::jmp_rel32, true},
                                                                      {hooks_test::foreign_patch::jmp_rel32, false},
                                                                      {hooks_test::foreign_patch::jmp_absolute, false}};
    for (const auto& [patch, on_top] : placements)
        for (const bool module_first : {true, false})
            for (const bool function_hook : {false, true})
                for (const bool by_unload : {false, true})
                    all.push_back({std::string(patch == hooks_test::foreign_patch::jmp_rel32 ? "Jmp5" : "Abs14") +
                                       (on_top ? "_OnTop" : "_Underneath") +
                                       (module_first ? "_ModuleFirst" : "_ForeignFirst") +
                                       (function_hook ? "_FunctionHook" : "_Callback") +
                                       (by_unload ? "_ByUnload" : "_ByRemoval"),
                                   patch, on_top, module_first, function_hook, by_unload});
    return all;
}

INSTANTIATE_TEST_SUITE_P(Orders, ForeignDetour, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<foreign_case>& info) { return info.param.name; });

} // namespace
