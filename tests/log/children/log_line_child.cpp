// Logs lines through the runtime under whatever name it was copied to, then ends:
//   log_line_child [count] [session]
// session: how this process's log session mutex stands around the lines
//   check   after the lines, exit 6 when no mutex of that name exists (only the game
//           executables make it, and they never close it)
//   held    another thread of this process owns it, and never lets go, before the first line
//   taken   the name belongs to an event, so no mutex of that name can be made
// Exit codes: 0 done, 5 the session could not be prepared, 6 no session mutex after the lines.
#include "runtime/log/log_names.hpp"
#include "tests/log/support/test_folder.hpp"
#include "tw/mod.hpp"

#include <cwchar>
#include <string>
#include <thread>

namespace {

// Spelled out here, not taken from the runtime: every module of the process must use exactly
// this name.
std::wstring session_name() {
    wchar_t name[96];
    std::swprintf(name, 96, L"Local\\tw_mods_log_session_%lu", GetCurrentProcessId());
    return name;
}

bool hold_session_elsewhere() {
    const HANDLE held = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    bool owned = false;
    std::thread([&] {
        owned = CreateMutexW(nullptr, TRUE, session_name().c_str()) != nullptr && GetLastError() != ERROR_ALREADY_EXISTS;
        SetEvent(held);
        if (owned) Sleep(INFINITE); // ends with the process
    }).detach();
    WaitForSingleObject(held, 5000);
    return owned;
}

} // namespace

int wmain(int argc, wchar_t** argv) {
    const int count = argc > 1 ? _wtoi(argv[1]) : 1;
    const std::wstring session = argc > 2 ? argv[2] : L"";
    if (session == L"held" && !hold_session_elsewhere()) return 5;
    if (session == L"taken" && CreateEventW(nullptr, TRUE, FALSE, session_name().c_str()) == nullptr) return 5;

    wchar_t own[1024] = {};
    const DWORD n = GetModuleFileNameW(nullptr, own, 1024);
    const std::string name = tw::log_test::to_utf8(std::wstring(tw::log::executable_file_name({own, n})));
    for (int i = 0; i < count; ++i) tw::mod::log("child %s line %d", name.c_str(), i);

    if (session == L"check") {
        const HANDLE existing = OpenMutexW(SYNCHRONIZE, FALSE, session_name().c_str());
        if (existing == nullptr) return 6;
        CloseHandle(existing);
    }
    return 0;
}
