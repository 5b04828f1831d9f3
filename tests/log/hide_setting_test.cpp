// The hide decision as the platform gives it: TW_HIDE_CONSOLE and the launcher's settings
// file below APPDATA, in this process's environment; and the console control handler's
// answers.
#include "runtime/log/console.hpp"
#include "tests/log/support/test_folder.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace {

using namespace tw::log_test;
using namespace std::string_literals;

struct hide_case {
    const char* name;
    std::optional<std::wstring> variable; // TW_HIDE_CONSOLE; nullopt: unset
    std::optional<std::string> settings;  // the settings file; nullopt: no file
    // When false, APPDATA is removed but a given settings file is still written, so the row shows
    // that the file is not found without the variable.
    bool appdata_set;
    bool hides;
};

// Encodes text as UTF-16 little-endian: the mark FF FE, then each unit low byte first, so {
// becomes 7B 00. The zero byte after each ASCII letter keeps the quoted key from appearing as
// adjacent bytes.
std::string utf16_bytes(const std::wstring& text) {
    std::string bytes("\xff\xfe");
    for (wchar_t c : text) {
        bytes.push_back(static_cast<char>(c & 0xff));
        bytes.push_back(static_cast<char>(c >> 8));
    }
    return bytes;
}

TEST(HideSetting, EnvironmentAndSettingsFile) {
    const std::string hide = R"({"theme":"dark","hideConsole":true})";
    const std::string show = R"({"theme":"dark","hideConsole":false})";
    // The padded rows place the text around a limit of 16383 bytes. "hideConsole": true is 19
    // bytes long: after 16364 spaces it ends at 16364 + 19 = 16383 and counts in full. After 16368
    // spaces the 15 bytes before the value already reach 16383, so true is left out; after 16375
    // only the first 8 bytes of the key fit.
    const hide_case cases[] = {
        {"variable 1", L"1", std::nullopt, true, true},
        {"variable 10", L"10", std::nullopt, true, true},
        {"variable 1234567", L"1234567", std::nullopt, true, true},
        {"variable 12345678 does not fit", L"12345678", std::nullopt, true, false},
        {"variable 0", L"0", std::nullopt, true, false},
        {"variable true", L"true", std::nullopt, true, false},
        {"variable empty", L"", std::nullopt, true, false},
        {"variable 1 wins over a false setting", L"1", show, true, true},
        {"variable 0 cannot overrule a hiding setting", L"0", hide, true, true},
        {"variable 12345678 leaves it to the setting", L"12345678", hide, true, true},
        {"no variable, no file", std::nullopt, std::nullopt, true, false},
        {"setting true", std::nullopt, hide, true, true},
        {"setting false", std::nullopt, show, true, false},
        {"spaces before true", std::nullopt, R"({"hideConsole":    true})", true, true},
        {"tabs before true", std::nullopt, "{\"hideConsole\":\t\ttrue}", true, true},
        {"CRLF before true", std::nullopt, "{\r\n  \"hideConsole\":\r\n    true\r\n}\r\n", true, true},
        {"trueish", std::nullopt, R"({"hideConsole": trueish})", true, true},
        {"True", std::nullopt, R"({"hideConsole": True})", true, false},
        {"1", std::nullopt, R"({"hideConsole": 1})", true, false},
        {"quoted true", std::nullopt, R"({"hideConsole": "true"})", true, false},
        {"null", std::nullopt, R"({"hideConsole": null})", true, false},
        {"no colon", std::nullopt, R"({"hideConsole" true})", true, false},
        {"key only", std::nullopt, R"("hideConsole")", true, false},
        {"shorter than the key", std::nullopt, R"({"hide":1})", true, false},
        {"UTF-16 file", std::nullopt, utf16_bytes(LR"({"hideConsole": true})"), true, false},
        {"key beyond byte 16383", std::nullopt, std::string(16383, ' ') + R"({"hideConsole": true})", true, false},
        {"key cut at byte 16383", std::nullopt, std::string(16375, ' ') + R"("hideConsole": true)", true, false},
        {"value beyond byte 16383", std::nullopt, std::string(16368, ' ') + R"("hideConsole": true)", true, false},
        {"value ends at byte 16383", std::nullopt, std::string(16364, ' ') + R"("hideConsole": true)", true, true},
        {"APPDATA unset", std::nullopt, hide, false, false},
        {"APPDATA unset, variable 1", L"1", std::nullopt, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each row, so a settings file from an earlier row cannot answer for a
        // row that has none.
        temp_folder appdata;
        if (c.settings) {
            const std::wstring dir = appdata.subfolder(L"OrreryModdingLauncher");
            ASSERT_TRUE(write_file(dir + L"settings.json", *c.settings));
        }
        // APPDATA without its trailing backslash, as the platform sets it.
        const std::wstring appdata_value = appdata.path().substr(0, appdata.path().size() - 1);
        // Both variables are set or unset on every row, before the call reads them, so the values
        // the test process started with do not decide the result.
        scoped_env variable(L"TW_HIDE_CONSOLE", c.variable);
        scoped_env appdata_env(L"APPDATA", c.appdata_set ? std::optional(appdata_value) : std::nullopt);
        EXPECT_EQ(tw::log::should_hide_console(), c.hides);
    }
}

TEST(HideSetting, LongAppdataIsReadWhole) {
    // 300 units and more: the folder APPDATA names, not a cut one, holds the settings.
    temp_folder root;
    // Grows by 41 units a round, each folder name staying at 40, well below the usual limit of 255
    // for one name. A root of 60 units takes six rounds: 60 + 6 * 41 = 306.
    std::wstring relative;
    while ((root.path() + relative).size() < 300) relative += std::wstring(40, L'd') + L"\\";
    const std::wstring appdata = root.subfolder(relative);
    ASSERT_GE(appdata.size(), 300u);
    const std::wstring dir = appdata + L"OrreryModdingLauncher\\";
    // Paths beyond MAX_PATH (260) work only where the system allows them, so a refusal here skips
    // the test instead of failing it.
    if (!CreateDirectoryW(dir.c_str(), nullptr)) GTEST_SKIP() << "no folder of this length here";
    if (!write_file(dir + L"settings.json", R"({"hideConsole":true})")) GTEST_SKIP() << "no file of this length";

    scoped_env variable(L"TW_HIDE_CONSOLE", std::nullopt);
    scoped_env appdata_env(L"APPDATA", appdata.substr(0, appdata.size() - 1));
    EXPECT_TRUE(tw::log::should_hide_console());
    // Same path, opposite value: the answer must change, which shows that it came from this file
    // and is read anew on each call.
    ASSERT_TRUE(write_file(dir + L"settings.json", R"({"hideConsole":false})"));
    EXPECT_FALSE(tw::log::should_hide_console());
}

TEST(HideSetting, ReadSettingFileDirectly) {
    temp_folder folder;
    EXPECT_FALSE(tw::log::read_hide_console_setting(nullptr));
    EXPECT_FALSE(tw::log::read_hide_console_setting((folder.path() + L"missing.json").c_str()));
    EXPECT_FALSE(tw::log::read_hide_console_setting(folder.path().c_str())); // a folder
    const std::wstring file = folder.path() + L"s.json";
    ASSERT_TRUE(write_file(file, R"({"hideConsole":true})"));
    EXPECT_TRUE(tw::log::read_hide_console_setting(file.c_str()));
    // Opened for reading while another holder writes to it.
    const HANDLE writer = CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                      OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
    // The writer holds GENERIC_WRITE, so this open succeeds only if the reader shares write
    // access; otherwise it fails with a sharing violation and the setting could not be read.
    EXPECT_TRUE(tw::log::read_hide_console_setting(file.c_str()));
    CloseHandle(writer);
    // Huge file: one read of the beginning only.
    ASSERT_TRUE(write_file(file, R"({"hideConsole":true})" + std::string(8 << 20, ' ')));
    EXPECT_TRUE(tw::log::read_hide_console_setting(file.c_str()));
}

// Calls the handler directly, so no console event is raised. TRUE tells Windows the event is dealt
// with; FALSE passes it to the next handler and in the end to the default one, which ends the
// process. 3, 4, 7 and 0xFFFFFFFF are no defined events and must be passed on too.
TEST(ConsoleCtrlHandler, HandlesCtrlCAndBreakOnly) {
    const struct {
        DWORD event;
        BOOL handled;
    } cases[] = {
        {CTRL_C_EVENT, TRUE},       {CTRL_BREAK_EVENT, TRUE},    {CTRL_CLOSE_EVENT, FALSE},
        {CTRL_LOGOFF_EVENT, FALSE}, {CTRL_SHUTDOWN_EVENT, FALSE}, {3, FALSE},
        {4, FALSE},                 {7, FALSE},                  {0xFFFFFFFF, FALSE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.event);
        EXPECT_EQ(tw::log::console_ctrl_handler(c.event), c.handled);
    }
}

} // namespace
