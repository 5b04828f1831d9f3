// A probe DLL for the stand-in game: runs the runtime's game verification inside the game
// process and prints the report. Options come from the environment:
//   TW_VERIFY_DIGEST, TW_VERIFY_SIGNATURES  "0" or "1" (default 1)
//   TW_VERIFY_CORRUPT_ENTRY                 index of a mapping entry whose first byte is
//                                           changed in memory before the check
//   TW_VERIFY_SECOND                        "1": repair the byte and verify a second time
//   TW_VERIFY_MOVE_EXE                      "1": rename the running executable (adding
//                                           ".moved") before the check, and back after it
//   TW_VERIFY_RACE                          "1": another thread resolves the per-frame
//                                           function all through the check and counts every
//                                           answer that is neither null nor the final one
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "runtime/game/game_context.hpp"
#include "runtime/game/game_mapping.hpp"
#include "runtime/game/game_verification.hpp"

namespace {

using namespace tw::game;

std::string env(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return v != nullptr ? v : fallback;
}

void out(const std::string& line) {
    DWORD written = 0;
    const std::string text = line + "\n";
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

std::string hex(const void* p) {
    char b[32];
    std::snprintf(b, sizeof b, "0x%llx", static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(p)));
    return b;
}

void print_report(int call, bool result, const verify_report& r) {
    char line[512];
    std::snprintf(line, sizeof line,
                  "verify: call=%d result=%d verified=%d is_server=%d digest_checked=%d digest_ok=%d "
                  "signatures_checked=%d signatures_ok=%d matched=%llu total=%llu base=%s",
                  call, result, r.verified, r.is_server, r.digest_checked, r.digest_ok, r.signatures_checked,
                  r.signatures_ok, static_cast<unsigned long long>(r.signatures_matched),
                  static_cast<unsigned long long>(r.signatures_total), hex(r.module_base).c_str());
    out(line);
    out("reason: call=" + std::to_string(call) + " " + r.reason);
}

void write_byte(std::uint8_t* at, std::uint8_t value) {
    DWORD old = 0;
    VirtualProtect(at, 1, PAGE_EXECUTE_READWRITE, &old);
    *at = value;
    VirtualProtect(at, 1, old, &old);
}

} // namespace

extern "C" __declspec(dllexport) int tw_standin_probe(void) {
    game_context& g = current_game();
    const bool digest = env("TW_VERIFY_DIGEST", "1") == "1";
    const bool signatures = env("TW_VERIFY_SIGNATURES", "1") == "1";

    wchar_t path[1040] = {};
    GetModuleFileNameW(nullptr, path, 1040);
    const game_mapping& mapping = is_server_executable(path) ? server_mapping : client_mapping;
    auto* base = reinterpret_cast<std::uint8_t*>(GetModuleHandleW(nullptr));

    std::uint8_t* corrupted = nullptr;
    std::uint8_t original = 0;
    const std::string corrupt = env("TW_VERIFY_CORRUPT_ENTRY", "");
    if (!corrupt.empty()) {
        const std::size_t k = std::stoul(corrupt);
        // Entries that share the function fail first at the lowest index with that rva.
        std::size_t first = k;
        for (std::size_t i = 0; i < k; ++i)
            if (mapping.entries[i].rva == mapping.entries[k].rva) {
                first = i;
                break;
            }
        out("expect: index=" + std::to_string(first) + " name=" + std::string(mapping.entries[first].name));
        corrupted = base + mapping.entries[k].rva;
        original = *corrupted;
        write_byte(corrupted, static_cast<std::uint8_t>(original ^ 0x5A));
    }

    const bool move_exe = env("TW_VERIFY_MOVE_EXE", "0") == "1";
    const std::wstring moved = std::wstring(path) + L".moved";
    if (move_exe) out(std::string("moved: ") + (MoveFileW(path, moved.c_str()) ? "1" : "0"));

    // The reader keeps what it saw; the final answer is only known after the check.
    std::atomic<bool> racing{env("TW_VERIFY_RACE", "0") == "1"};
    std::atomic<bool> reading{false};
    std::vector<void*> seen;
    std::thread reader;
    if (racing) {
        reader = std::thread([&] {
            void* last = nullptr;
            reading = true;
            while (racing.load(std::memory_order_relaxed)) {
                void* const now = g.resolve(0x8DC720);
                if (now != last && seen.size() < 64) seen.push_back(now);
                last = now;
            }
        });
        while (!reading) std::this_thread::yield();
    }

    const bool first = g.verify_game(digest, signatures);
    if (reader.joinable()) {
        racing = false;
        reader.join();
        const void* final_answer = g.resolve(0x8DC720);
        int wrong = 0;
        for (void* answer : seen) wrong += answer != nullptr && answer != final_answer ? 1 : 0;
        out("race: answers=" + std::to_string(seen.size()) + " wrong=" + std::to_string(wrong));
    }
    if (move_exe) MoveFileW(moved.c_str(), path);
    print_report(1, first, g.copy_report());
    out("context: base=" + hex(g.base()) + " resolve_per_frame=" + hex(g.resolve(0x8DC720)) +
        " resolve_class=" + hex(g.resolve(0xB792A0)));

    if (env("TW_VERIFY_SECOND", "0") == "1") {
        if (corrupted != nullptr) write_byte(corrupted, original);
        const bool second = g.verify_game(!digest, !signatures);
        print_report(2, second, g.copy_report());
    }
    return first ? 1 : 0;
}
