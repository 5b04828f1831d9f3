// The steps of the verification that need no game: the executable-name rule, and check_entry
// on bytes of this test executable's own image (the "game" whose main module this process is).
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "runtime/game/game_context.hpp"
#include "runtime/game/game_verification.hpp"

namespace tw::game {
namespace {

TEST(IsServerExecutable, OnlyTheFileNameServer64InAnyCaseCounts) {
    struct name_case {
        const wchar_t* path;
        bool server;
    };
    for (const name_case c : {name_case{L"server64.exe", true}, {L"SERVER64.EXE", true}, {L"Server64.exe", true},
                              {L"C:\\games\\server64.exe", true}, {L"C:/games/server64.exe", true},
                              {L"C:\\a/b\\SeRvEr64.ExE", true}, {L"\\\\?\\C:\\g\\server64.exe", true},
                              {L"server64.exe.bak", false}, {L"xserver64.exe", false},
                              {L"tidewright64.exe", false}, {L"C:\\server64.exe\\tidewright64.exe", false},
                              {L"C:/server64.exe/game.exe", false}, {L"server64.ex", false},
                              {L" server64.exe", false}, {L"C:\\games\\", false}, {L"", false}}) {
        EXPECT_EQ(is_server_executable(c.path), c.server) << std::wstring(c.path).size();
    }
}

// Two pages inside this executable's image: the first holds the "function", the second can be
// made no-access.
alignas(4096) unsigned char image_pages[2 * 4096];

class CheckEntry : public ::testing::Test {
protected:
    void SetUp() override {
        // Nothing checked: the context only takes this process's main module as the game.
        ASSERT_TRUE(context.verify_game(false, false));
        ASSERT_EQ(context.copy_report().module_base, GetModuleHandleW(nullptr));
        const unsigned char function[] = {0x48, 0x8B, 0x05, 0xC3};
        std::memcpy(image_pages + page - sizeof function, function, sizeof function);
    }
    void TearDown() override {
        DWORD old = 0;
        VirtualProtect(image_pages + page, page, PAGE_READWRITE, &old);
    }
    // The rva of image_pages[offset] from the main module's start.
    static std::uint32_t rva_of(std::size_t offset) {
        return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(image_pages + offset) -
                                          reinterpret_cast<std::uintptr_t>(GetModuleHandleW(nullptr)));
    }
    bool check(const char* name, std::uint32_t rva, const std::string& signature) {
        return check_entry(context, name, rva, signature.data(), signature.size());
    }
    static constexpr std::size_t page = 4096;
    game_context context;
};

TEST_F(CheckEntry, MatchingBytesCountAndAnyFailureNamesTheEntry) {
    const std::uint32_t rva = rva_of(page - 4);
    ASSERT_TRUE(check("matrix.position", rva, "48 8B ?? C3"));
    EXPECT_EQ(context.copy_report().signatures_matched, 1u);
    ASSERT_TRUE(check("matrix.position", rva, "488B05"));
    EXPECT_EQ(context.copy_report().signatures_matched, 2u);

    // The bytes differ (first token, or the last), the text does not parse, the text is longer
    // than the readable bytes: one reason text, and the count stays.
    struct failure_case {
        const char* name;
        const char* signature;
    };
    for (const failure_case c : {failure_case{"server.getPlayers", "49 8B ?? C3"}, {"log", "48 8B 05 C4"},
                                 {"server.save", "48 8B 0"}, {"server.isDev", "48,8B"},
                                 {"server.announce", ""}}) {
        EXPECT_FALSE(check(c.name, rva, c.signature)) << c.signature;
        const verify_report r = context.copy_report();
        EXPECT_EQ(r.reason, std::string("signature does not match: ") + c.name) << c.signature;
        EXPECT_EQ(r.signatures_matched, 2u) << c.signature;
    }
}

TEST_F(CheckEntry, BytesThatCannotBeReadDoNotMatch) {
    DWORD old = 0;
    ASSERT_TRUE(VirtualProtect(image_pages + page, page, PAGE_NOACCESS, &old));
    // Inside the no-access page, and a range that runs from the readable page into it.
    EXPECT_FALSE(check("server.getMapID", rva_of(page), "??"));
    EXPECT_EQ(context.copy_report().reason, "signature does not match: server.getMapID");
    EXPECT_FALSE(check("server.getTile", rva_of(page - 4), "48 8B ?? C3 ??"));
    EXPECT_EQ(context.copy_report().reason, "signature does not match: server.getTile");
    // The same range without its last byte lies wholly in the readable page.
    EXPECT_TRUE(check("server.getTile", rva_of(page - 4), "48 8B ?? C3"));
    EXPECT_EQ(context.copy_report().signatures_matched, 1u);
}

} // namespace
} // namespace tw::game
