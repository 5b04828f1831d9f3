#pragma once
// A stand-in executable copied under a chosen name into a fresh folder of its own, with its
// host DLL and the given probe and module DLLs beside it, and running it there.
#include <windows.h>

#include <filesystem>
#include <initializer_list>
#include <string>

#include "tests/support/process_runner.hpp"

namespace game_test {

struct game_copy {
    std::filesystem::path folder;
    std::filesystem::path exe;
};

// dlls: file names in the test's folder (build/bin); each is copied under the same name.
inline game_copy copy_game(const std::string& test, const std::wstring& from, const std::wstring& as,
                           std::initializer_list<const wchar_t*> dlls) {
    game_copy c;
    c.folder = test_support::fresh_folder(test);
    c.exe = c.folder / as;
    std::filesystem::copy_file(from, c.exe);
    std::filesystem::copy_file(L"tidewright_game.dll", c.folder / L"tidewright_game.dll");
    for (const wchar_t* dll : dlls) std::filesystem::copy_file(dll, c.folder / dll);
    return c;
}

// The game with the probe DLL loaded, run to its end with the folder as its temporary folder.
inline test_support::process_result run_probe(const game_copy& c, const wchar_t* probe) {
    return test_support::run_in_folder(L"\"" + c.exe.wstring() + L"\" --run-ms 0 \"" + (c.folder / probe).wstring() +
                                           L"\"",
                                       c.folder);
}

} // namespace game_test
